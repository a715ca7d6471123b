// Calls into the TLX boot firmware: one control block per call, built on the
// caller's stack, handed to the firmware's entry with the firmware handle.
#include <asm/tlx.h>
#include <zelvo/compiler.h>
#include <zelvo/kaddr.h>
#include <zelvo/string.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

namespace {

// Written once by tlx_init during start-up, before any call.
u64 fw_handle;
u32 fw_entry;

// The block's 64-bit words hold the kernel's 32-bit values widened in one of
// two ways: addresses, handles, indices, caller flags and caller lengths are
// sign-extended; codes, sizes and lengths measured here are zero-extended.
u64 sign_extend(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }
u64 sign_extend(s32 v) { return static_cast<u64>(static_cast<s64>(v)); }
u64 zero_extend(u32 v) { return v; }

// A kernel buffer as the firmware sees it: its kernel address. In the hosted
// build, kernel data that does not live in simulated RAM (string literals
// and plain globals) is copied through a bounce area inside this object,
// which lives on the caller's stack, and copied back afterwards when the
// firmware writes it. The area holds a whole kernel log line.
class fw_buffer {
 public:
  fw_buffer(const void* p, size_t len, bool firmware_writes = false) {
#ifdef ZELVO_HOSTED
    if (p && !in_kernel_window(p)) {
      if (len > sizeof(bounce_)) __builtin_trap();  // large buffers must be in RAM
      memcpy(bounce_, p, len);
      orig_ = const_cast<void*>(p);
      len_ = firmware_writes ? len : 0;
      p = bounce_;
    }
#else
    (void)len;
    (void)firmware_writes;
#endif
    addr_ = sign_extend(p ? to_kaddr(p) : 0u);
  }
#ifdef ZELVO_HOSTED
  ~fw_buffer() {
    if (len_) memcpy(orig_, bounce_, len_);
  }
#endif
  fw_buffer(const fw_buffer&) = delete;
  fw_buffer& operator=(const fw_buffer&) = delete;

  u64 addr() const { return addr_; }

 private:
  u64 addr_ = 0;
#ifdef ZELVO_HOSTED
  void* orig_ = nullptr;
  size_t len_ = 0;  // bytes to copy back
  u8 bounce_[1024];
#endif
};

// A string handed to the firmware: its address and its length without the
// terminator (the terminator goes along, for firmware that wants it).
struct fw_string {
  explicit fw_string(const char* s) : len(static_cast<u32>(strlen(s))), buf(s, len + 1) {}
  u32 len;
  fw_buffer buf;
};

tlx_iocb new_block(u32 command, u32 param_size) {
  tlx_iocb b;
  memset(&b, 0, sizeof(b));
  b.command = zero_extend(command);
  b.param_size = zero_extend(param_size);
  return b;
}

s32 call_entry(tlx_iocb* b) {
#ifdef ZELVO_HOSTED
  return static_cast<s32>(zs_jalr(fw_entry, static_cast<u32>(fw_handle), to_kaddr(b), 0, 0));
#else
  using entry_fn = s32 (*)(u32, tlx_iocb*);
  return reinterpret_cast<entry_fn>(static_cast<uintptr_t>(fw_entry))(static_cast<u32>(fw_handle), b);
#endif
}

// Runs one command. Returns false when no firmware is bound: nothing was
// called and the block is as the caller built it.
bool call(tlx_iocb* b) {
  if (!fw_entry) return false;
  call_entry(b);
  return true;
}

bool failed(const tlx_iocb& b) { return static_cast<s64>(b.status) < 0; }
s32 status_of(const tlx_iocb& b) { return static_cast<s32>(static_cast<u32>(b.status)); }
s32 low_word(u64 v) { return static_cast<s32>(static_cast<u32>(v)); }

// Commands whose only result is the status.
s32 status_call(tlx_iocb* b) { return call(b) ? status_of(*b) : 0; }

// Read and write share the buffer layout.
s32 block_transfer(u32 command, s32 handle, u64 offset, const void* buffer, s32 length, bool firmware_writes) {
  tlx_iocb b = new_block(command, TLX_PARAMS_BUFFER);
  fw_buffer buf(buffer, length > 0 ? static_cast<size_t>(length) : 0, firmware_writes);
  b.handle = sign_extend(handle);
  b.params[0] = offset;
  b.params[1] = buf.addr();
  b.params[2] = sign_extend(length);
  if (!call(&b)) return -1;
  return failed(b) ? status_of(b) : low_word(b.params[3]);
}

}  // namespace

int tlx_init(u64 handle, u32 entry) {
  fw_handle = handle;
  fw_entry = entry;
  return 0;
}

s32 tlx_iocb_dispatch(tlx_iocb* block) {
  if (!fw_entry) return -1;
  return call_entry(block);
}

s32 tlx_getfwinfo(u64 info[7]) {
  tlx_iocb b = new_block(TLX_CMD_GETFWINFO, TLX_PARAMS_FWINFO);
  if (!call(&b)) return -1;
  if (failed(b)) return status_of(b);
  for (int i = 0; i < 7; ++i) info[i] = b.params[i];
  return 0;
}

s32 tlx_exit(s32 mode, s32 status) {
  tlx_iocb b = new_block(TLX_CMD_EXIT, TLX_PARAMS_SINGLE);
  b.flags = mode ? 1 : 0;
  b.params[0] = sign_extend(status);
  return status_call(&b);
}

s32 tlx_cpu_start(s32 cpu, u32 start, u32 a, u32 b_value, u32 c) {
  tlx_iocb b = new_block(TLX_CMD_CPUCTL, TLX_PARAMS_CPUCTL);
  b.params[0] = sign_extend(cpu);
  b.params[1] = 1;
  b.params[2] = sign_extend(start);
  b.params[3] = sign_extend(b_value);
  b.params[4] = sign_extend(a);
  b.params[5] = sign_extend(c);
  return status_call(&b);
}

s32 tlx_cpu_stop(s32 cpu) {
  tlx_iocb b = new_block(TLX_CMD_CPUCTL, TLX_PARAMS_CPUCTL);
  b.params[0] = sign_extend(cpu);
  b.params[1] = 0;
  return status_call(&b);
}

u64 tlx_getticks() {
  tlx_iocb b = new_block(TLX_CMD_GETTICKS, TLX_PARAMS_SINGLE);
  if (!call(&b)) return 0;
  return b.params[0];
}

s32 tlx_enummem(s32 index, s32 flags, u64* start, u64* length, u64* type) {
  tlx_iocb b = new_block(TLX_CMD_ENUMMEM, TLX_PARAMS_MEMORY);
  b.flags = sign_extend(flags);
  b.params[0] = sign_extend(index);
  if (!call(&b)) return -1;
  if (failed(b)) return status_of(b);
  *start = b.params[2];
  *length = b.params[3];
  *type = b.params[1];
  return 0;
}

s32 tlx_flushcache(s32 flags) {
  tlx_iocb b = new_block(TLX_CMD_FLUSHCACHE, 0);
  b.flags = sign_extend(flags);
  return status_call(&b);
}

s32 tlx_getstdhandle(s32 which) {
  tlx_iocb b = new_block(TLX_CMD_GETSTDHANDLE, 0);
  b.flags = sign_extend(which);
  if (!call(&b)) return 0;
  return failed(b) ? status_of(b) : low_word(b.handle);
}

s32 tlx_open(const char* name) {
  tlx_iocb b = new_block(TLX_CMD_OPEN, TLX_PARAMS_BUFFER);
  fw_string n(name);
  b.params[1] = n.buf.addr();
  b.params[2] = zero_extend(n.len);
  if (!call(&b)) return 0;
  return failed(b) ? status_of(b) : low_word(b.handle);
}

s32 tlx_inpstat(s32 handle) {
  tlx_iocb b = new_block(TLX_CMD_INPSTAT, TLX_PARAMS_SINGLE);
  b.handle = sign_extend(handle);
  if (!call(&b)) return 0;
  return failed(b) ? status_of(b) : low_word(b.params[0]);
}

s32 tlx_readblk(s32 handle, u64 offset, void* buffer, s32 length) {
  return block_transfer(TLX_CMD_READBLK, handle, offset, buffer, length, true);
}

s32 tlx_writeblk(s32 handle, u64 offset, const void* buffer, s32 length) {
  return block_transfer(TLX_CMD_WRITEBLK, handle, offset, buffer, length, false);
}

s32 tlx_ioctl(s32 handle, u32 command, void* buffer, s32 length, s32* returned, u64 offset) {
  tlx_iocb b = new_block(TLX_CMD_IOCTL, TLX_PARAMS_BUFFER);
  fw_buffer buf(buffer, length > 0 ? static_cast<size_t>(length) : 0, true);
  b.handle = sign_extend(handle);
  b.params[0] = offset;
  b.params[1] = buf.addr();
  b.params[2] = sign_extend(length);
  b.params[4] = zero_extend(command);
  if (!call(&b)) return -1;
  if (returned) *returned = low_word(b.params[3]);
  return status_of(b);
}

s32 tlx_close(s32 handle) {
  tlx_iocb b = new_block(TLX_CMD_CLOSE, 0);
  b.handle = sign_extend(handle);
  return status_call(&b);
}

s32 tlx_getdevinfo(const char* name) {
  tlx_iocb b = new_block(TLX_CMD_GETDEVINFO, TLX_PARAMS_BUFFER);
  fw_string n(name);
  b.params[1] = n.buf.addr();
  b.params[2] = zero_extend(n.len);
  if (!call(&b)) return -1;
  return failed(b) ? status_of(b) : low_word(b.params[4]);
}

s32 tlx_getenv(const char* name, char* value, s32 size) {
  tlx_iocb b = new_block(TLX_CMD_GETENV, TLX_PARAMS_ENVIRONMENT);
  value[0] = 0;
  fw_string n(name);
  fw_buffer v(value, size > 0 ? static_cast<size_t>(size) : 0, true);
  b.params[1] = n.buf.addr();
  b.params[2] = zero_extend(n.len);
  b.params[3] = v.addr();
  b.params[4] = sign_extend(size);
  return status_call(&b);
}

s32 tlx_setenv(const char* name, const char* value) {
  tlx_iocb b = new_block(TLX_CMD_SETENV, TLX_PARAMS_ENVIRONMENT);
  fw_string n(name);
  fw_string v(value);
  b.params[1] = n.buf.addr();
  b.params[2] = zero_extend(n.len);
  b.params[3] = v.buf.addr();
  b.params[4] = zero_extend(v.len);
  return status_call(&b);
}

s32 tlx_enumenv(s32 index, char* name, s32 name_size, char* value, s32 value_size) {
  tlx_iocb b = new_block(TLX_CMD_ENUMENV, TLX_PARAMS_ENVIRONMENT);
  fw_buffer n(name, name_size > 0 ? static_cast<size_t>(name_size) : 0, true);
  fw_buffer v(value, value_size > 0 ? static_cast<size_t>(value_size) : 0, true);
  b.params[0] = sign_extend(index);
  b.params[1] = n.addr();
  b.params[2] = sign_extend(name_size);
  b.params[3] = v.addr();
  b.params[4] = sign_extend(value_size);
  return status_call(&b);
}

s32 tlx_read(s32 handle, void* buffer, s32 length) { return tlx_readblk(handle, 0, buffer, length); }

s32 tlx_write(s32 handle, const void* buffer, s32 length) { return tlx_writeblk(handle, 0, buffer, length); }

}  // namespace zelvo
