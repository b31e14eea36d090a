// PPMd variant H (the 7z coder): its context record, the 7z range decoder and
// the model, which restarts when its memory block is full.
#pragma once

#include "core/ppmd/memory.h"

namespace quelva::ppmd {

struct QV_MAY_ALIAS ContextH {
  uint16_t num_stats;  // symbols
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;
};
static_assert(sizeof(ContextH) == kUnitSize);

// The 7z range decoder (LZMA-style, first byte 0).
struct RangeDecoderH {
  uint32_t range = 0xFFFFFFFFu, code = 0;
  ByteInput* in = nullptr;

  bool start() {
    if (in->next() != 0) return false;
    for (int i = 0; i < 4; i++) code = (code << 8) | in->next();
    return code < 0xFFFFFFFFu;
  }
  uint32_t threshold(uint32_t total) { return code / (range /= total); }
  void normalize() {
    if (range < kTop) {
      code = (code << 8) | in->next();
      range <<= 8;
      if (range < kTop) {
        code = (code << 8) | in->next();
        range <<= 8;
      }
    }
  }
  void decode(uint32_t start, uint32_t size) {
    code -= start * range;
    range *= size;
    normalize();
  }
  // 0 or 1 with probability size0 / 2^14 for 0.
  uint32_t bit(uint32_t size0) {
    const uint32_t bound = (range >> 14) * size0;
    uint32_t b;
    if (code < bound) {
      b = 0;
      range = bound;
    } else {
      b = 1;
      code -= bound;
      range -= bound;
    }
    normalize();
    return b;
  }
};

class ModelH {
 public:
  bool allocate(uint32_t size) { return mem_.allocate(size); }
  void init(uint32_t max_order) {
    max_order_ = max_order;
    restart();
    dummy_see_ = See{0, kPeriodBits, 64};
  }
  int decode_symbol(RangeDecoderH& rc);

 private:
  ContextH* ctx(uint32_t r) const { return mem_.template at<ContextH>(r); }
  State* stats(const ContextH* c) const { return mem_.template at<State>(c->stats); }
  static State* one_state(ContextH* c) { return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2); }
  ContextH* suffix(const ContextH* c) const { return ctx(c->suffix); }
  uint32_t ref(const void* p) const { return mem_.ref(p); }
  static uint8_t hb2flag(unsigned sym) { return sym >= 0x40 ? 8 : 0; }

  void restart();
  ContextH* create_successors(bool skip);
  void update_model();
  void rescale();
  See* make_esc_freq(unsigned num_masked, uint32_t* esc_freq);
  void next_context();
  void update1();
  void update1_0();
  void update_bin();
  void update2();

  SubAllocator<Variant::H> mem_;
  ContextH* min_ctx_ = nullptr;
  ContextH* max_ctx_ = nullptr;
  State* found_ = nullptr;
  uint32_t order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, hi_bits_flag_ = 0;
  int32_t run_length_ = 0, init_rl_ = 0;
  See dummy_see_{};
  See see_[25][16];
  uint16_t bin_summ_[128][64];
};

}  // namespace quelva::ppmd
