// Opening a FIFO: the inode's pipe is made by its first opener and freed by
// its last; an opener for only reading or only writing waits for the other
// side unless it asked not to block.
#include <zelvo/errno.h>
#include <zelvo/pipe.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>

namespace zelvo {

namespace {

void wake_up_partner(pipe_info* pipe) { wake_up_interruptible(&pipe->wait); }

// Sleeps until the counter of opens on the other side moves; a signal ends
// the wait, which still succeeds if the counter moved meanwhile.
int wait_for_partner(pipe_info* pipe, u32* cnt) {
  u32 cur = *cnt;
  while (cur == *cnt) {
    pipe_wait(pipe);
    if (signal_pending(get_current())) break;
  }
  return cur == *cnt ? -ERESTARTSYS : 0;
}

}  // namespace

int fifo_open(inode* inode, file* filp) {
  int ret;
  mutex_lock(&inode->i_mutex);
  pipe_info* pipe = inode->i_pipe;
  if (!pipe) {
    pipe = alloc_pipe_info(inode);
    if (!pipe) {
      mutex_unlock(&inode->i_mutex);
      return -ENOMEM;
    }
    inode->i_pipe = pipe;
  }
  filp->f_version = 0;
  filp->f_mode &= FM_READ | FM_WRITE;

  switch (filp->f_mode) {
    case FM_READ:
      filp->f_op = &read_pipefifo_fops;
      pipe->r_counter++;
      if (pipe->readers++ == 0) wake_up_partner(pipe);
      if (!pipe->writers) {
        if (filp->f_flags & O_NONBLOCK) {
          // No hang-up is reported until a writer has come and gone.
          filp->f_version = pipe->w_counter;
        } else if (wait_for_partner(pipe, &pipe->w_counter)) {
          if (!--pipe->readers) wake_up_interruptible(&pipe->wait);
          ret = -ERESTARTSYS;
          goto err;
        }
      }
      break;

    case FM_WRITE:
      ret = -ENXIO;
      if ((filp->f_flags & O_NONBLOCK) && !pipe->readers) goto err;
      filp->f_op = &write_pipefifo_fops;
      pipe->w_counter++;
      if (!pipe->writers++) wake_up_partner(pipe);
      if (!pipe->readers && wait_for_partner(pipe, &pipe->r_counter)) {
        if (!--pipe->writers) wake_up_interruptible(&pipe->wait);
        ret = -ERESTARTSYS;
        goto err;
      }
      break;

    case FM_READ | FM_WRITE:
      // Never waits: the opener is its own partner.
      filp->f_op = &rdwr_pipefifo_fops;
      pipe->readers++;
      pipe->writers++;
      pipe->r_counter++;
      pipe->w_counter++;
      if (pipe->readers == 1 || pipe->writers == 1) wake_up_partner(pipe);
      break;

    default:
      ret = -EINVAL;
      goto err;
  }
  mutex_unlock(&inode->i_mutex);
  return 0;

err:
  if (!pipe->readers && !pipe->writers) free_pipe_info(inode);
  mutex_unlock(&inode->i_mutex);
  return ret;
}

const file_operations def_fifo_fops = {
    .llseek = noop_llseek,
    .open = fifo_open,
};

}  // namespace zelvo
