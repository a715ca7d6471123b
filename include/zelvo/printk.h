// The kernel log.
#pragma once

#include <stdarg.h>

#include <zelvo/types.h>

// Level markers: byte 0x01 and a digit (or "d", the default level), in front
// of a message.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"

namespace zelvo {

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list args);
// For code that holds the scheduler's locks: the message reaches the log at
// this CPU's next tick, as "[sched_delayed] " and the text at level 4; a
// second one before then replaces it. Returns the formatted length.
int printk_sched(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int printk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
int vprintk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, va_list args);

// The operations of /dev/kmsg, for the driver that registers the node.
struct file_operations;
extern const file_operations kmsg_fops;

// The console log level, the default message level, the minimum and the
// default console log level.
extern int console_printk[4];
inline int& console_loglevel = console_printk[0];
inline int& default_message_loglevel = console_printk[1];
inline int& minimum_console_loglevel = console_printk[2];
inline int& default_console_loglevel = console_printk[3];

// A pause in milliseconds before each message.
extern int printk_delay_msec;

// Replaces the static log buffer by a larger one from boot memory, once.
void setup_log_buf(int early);

// The shared limit of printk_ratelimit: a burst of 10 per 5000 ticks.
struct ratelimit_state;
extern ratelimit_state printk_ratelimit_state;
// Nonzero when a message of func may be printed under the shared limit.
int __printk_ratelimit(const char* func);
#define printk_ratelimit() ::zelvo::__printk_ratelimit(__func__)
// True, stamping *caller_jiffies with the tick count, when the stamp is 0 or
// the tick count lies outside [stamp, stamp + interval].
bool printk_timed_ratelimit(u32* caller_jiffies, unsigned int interval_msecs);

// Empty on this system: the early console prints through the console list.
inline void early_printk(const char*, ...) {}

}  // namespace zelvo
