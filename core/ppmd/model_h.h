// PPMd variant H (the 7z coder): its context record, the 7z range decoder and
// the model, which restarts when its memory block is full.
#pragma once

#include "core/ppmd/model.h"

namespace quelva::ppmd {

struct QV_MAY_ALIAS ContextH {
  uint16_t num_stats;  // symbols
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;

  unsigned symbols() const { return num_stats; }
  void set_symbols(unsigned n) { num_stats = static_cast<uint16_t>(n); }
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
  // Totals stay far below the range (at least 2^24 after normalizing).
  uint32_t clamp(uint32_t total) const { return total; }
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

class ModelH : public Model<ModelH, ContextH, Variant::H> {
 public:
  void init(uint32_t max_order) {
    max_order_ = max_order;
    restart();
    dummy_see_ = See{0, kPeriodBits, 64};
  }

 private:
  friend class Model<ModelH, ContextH, Variant::H>;

  static uint8_t hb2flag(unsigned sym) { return sym >= 0x40 ? 8 : 0; }

  void restart();
  ContextH* create_successors(bool skip);
  void update_model();
  void rescale();
  See* make_esc_freq(unsigned num_masked, uint32_t* esc_freq);
  void next_context();
  void update1_0();
  int decode_binary(RangeDecoderH& rc);
  void escape_list() { hi_bits_flag_ = hb2flag(found_->symbol); }

  uint32_t hi_bits_flag_ = 0;
  See see_[25][16];
  uint16_t bin_summ_[128][64];
};

// Built once, in model_h.cpp, with the model's rules beside it.
extern template int Model<ModelH, ContextH, Variant::H>::decode_symbol(RangeDecoderH& rc);

}  // namespace quelva::ppmd
