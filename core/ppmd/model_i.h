// PPMd variant I revision 1 (the ZIP method): its context record, the carry-less
// range decoder it codes with, and the model with its two answers to a full
// memory block (restart, or cut the model down to its most useful contexts).
#pragma once

#include "core/ppmd/model.h"

namespace quelva::ppmd {

struct QV_MAY_ALIAS ContextI {
  uint8_t num_stats;  // symbols - 1
  uint8_t flags;
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;

  unsigned symbols() const { return num_stats + 1u; }
  void set_symbols(unsigned n) { num_stats = static_cast<uint8_t>(n - 1); }
};
static_assert(sizeof(ContextI) == kUnitSize);

// Context flags of variant I.
constexpr uint8_t kFlagRescaled = 0x04;
constexpr uint8_t kFlagSymHigh = 0x08;   // a listed symbol is >= 0x40
constexpr uint8_t kFlagPrevHigh = 0x10;  // the symbol before the context is >= 0x40
inline uint8_t high3(unsigned sym) { return sym >= 0x40 ? kFlagSymHigh : 0; }
inline uint8_t high4(unsigned sym) { return sym >= 0x40 ? kFlagPrevHigh : 0; }

// Dmitry Subbotin's carry-less range decoder as variant I uses it.
struct RangeDecoderI {
  uint32_t low = 0, range = 0xFFFFFFFFu, code = 0;
  ByteInput* in = nullptr;

  bool start() {
    for (int i = 0; i < 4; i++) code = (code << 8) | in->next();
    return code < 0xFFFFFFFFu;
  }
  // Totals above the range would make the range 0; the encoder clamps them
  // the same way.
  uint32_t clamp(uint32_t total) const { return std::min(total, range); }
  uint32_t threshold(uint32_t total) { return code / (range /= total); }
  void decode(uint32_t start, uint32_t size) {
    start *= range;
    low += start;
    code -= start;
    range *= size;
    normalize();
  }
  void normalize() {
    for (;;) {
      if ((low ^ (low + range)) >= kTop) {
        if (range >= kBot) break;
        range = (0 - low) & (kBot - 1);
      }
      code = (code << 8) | in->next();
      range <<= 8;
      low <<= 8;
    }
  }
};

class ModelI : public Model<ModelI, ContextI, Variant::I> {
 public:
  enum Restore : uint32_t { kRestart = 0, kCutOff = 1 };

  void init(uint32_t max_order, Restore restore) {
    max_order_ = max_order;
    restore_ = restore;
    restart();
  }

 private:
  friend class Model<ModelI, ContextI, Variant::I>;

  // Whether a successor is a built context (not a pointer into the text).
  bool is_context(uint32_t successor) const { return mem_.ptr(successor) >= mem_.units_start; }

  void restart();
  void refresh(ContextI* c, unsigned old_nu, unsigned scale);
  uint32_t cut_off(ContextI* c, unsigned order);
  void restore_model(ContextI* ctx_error);
  ContextI* create_successors(bool skip, State* s1, ContextI* c);
  ContextI* reduce_order(State* s1, ContextI* c);
  void update_model();
  void rescale();
  See* make_esc_freq(unsigned num_masked, uint32_t* esc_freq);
  void next_context();
  void update1_0();
  int decode_binary(RangeDecoderI& rc);
  void escape_list() {}

  Restore restore_ = kRestart;
  See see_[24][32];
  uint16_t bin_summ_[25][64];
};

// Built once, in model_i.cpp, with the model's rules beside it.
extern template int Model<ModelI, ContextI, Variant::I>::decode_symbol(RangeDecoderI& rc);

}  // namespace quelva::ppmd
