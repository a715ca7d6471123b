// Force feedback: the effects user programs upload through an event device,
// kept per input device with the file that owns each, and the routing of
// playback, gain and autocentre commands to the driver.
#pragma once

#include <zelvo/input.h>
#include <zelvo/mutex.h>

namespace zelvo {

// Effect types, waveforms and the two device-wide controls (force-feedback codes).
inline constexpr u32 FF_RUMBLE = 0x50, FF_PERIODIC = 0x51, FF_CONSTANT = 0x52, FF_SPRING = 0x53, FF_FRICTION = 0x54,
                     FF_DAMPER = 0x55, FF_INERTIA = 0x56, FF_RAMP = 0x57, FF_EFFECT_MIN = FF_RUMBLE,
                     FF_EFFECT_MAX = FF_RAMP;
inline constexpr u32 FF_SQUARE = 0x58, FF_TRIANGLE = 0x59, FF_SINE = 0x5a, FF_SAW_UP = 0x5b, FF_SAW_DOWN = 0x5c,
                     FF_CUSTOM = 0x5d, FF_WAVEFORM_MIN = FF_SQUARE, FF_WAVEFORM_MAX = FF_CUSTOM;
inline constexpr u32 FF_GAIN = 0x60, FF_AUTOCENTER = 0x61;

struct ff_envelope {
  u16 attack_length, attack_level, fade_length, fade_level;
};

struct ff_periodic_effect {
  u16 waveform;
  u16 period;
  s16 magnitude;
  s16 offset;
  u16 phase;
  ff_envelope envelope;
  u32 custom_len;
  u32 custom_data;  // user address
};
static_assert(sizeof(ff_periodic_effect) == 28);

// An effect as user programs upload it: 44 bytes.
struct ff_effect_desc {
  u16 type;
  s16 id;  // -1 asks for a new id
  u16 direction;
  u16 trigger_button, trigger_interval;
  u16 replay_length, replay_delay;
  u16 pad;
  union {
    ff_periodic_effect periodic;
    u8 raw[28];
  } u;
};
static_assert(sizeof(ff_effect_desc) == 44);

struct file;

struct ff_state {
  int (*upload)(input_dev* dev, ff_effect_desc* effect, ff_effect_desc* old);
  int (*erase)(input_dev* dev, int effect_id);
  int (*playback)(input_dev* dev, int effect_id, int value);
  void (*set_gain)(input_dev* dev, u16 gain);
  void (*set_autocenter)(input_dev* dev, u16 magnitude);
  void (*destroy)(ff_state* ff);
  void* priv;  // freed with the state
  u32 ffbit[bits_to_words(FF_CNT)];
  mutex mtx;
  int max_effects;
  ff_effect_desc* effects;
  file* effect_owners[];
};

int input_ff_create(input_dev* dev, u32 max_effects);
void input_ff_destroy(input_dev* dev);
int input_ff_upload(input_dev* dev, ff_effect_desc* effect, file* file);
int input_ff_erase(input_dev* dev, int effect_id, file* file);
int input_ff_event(input_dev* dev, u32 type, u32 code, int value);
// The copy of a user's effect: -EINVAL for a size other than 44.
int input_ff_effect_from_user(u32 buffer, u32 size, ff_effect_desc* effect);

}  // namespace zelvo
