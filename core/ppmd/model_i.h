// PPMd variant I revision 1 (the ZIP method): its context record, the carry-less
// range decoder it codes with, and the model with its two answers to a full
// memory block (restart, or cut the model down to its most useful contexts).
#pragma once

#include "core/ppmd/memory.h"

namespace quelva::ppmd {

struct QV_MAY_ALIAS ContextI {
  uint8_t num_stats;  // symbols - 1
  uint8_t flags;
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;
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

class ModelI {
 public:
  enum Restore : uint32_t { kRestart = 0, kCutOff = 1 };

  bool allocate(uint32_t size) { return mem_.allocate(size); }
  void init(uint32_t max_order, Restore restore) {
    max_order_ = max_order;
    restore_ = restore;
    restart();
  }

  // The next symbol, -1 at the end marker, -2 for invalid data.
  int decode_symbol(RangeDecoderI& rc);

 private:
  ContextI* ctx(uint32_t r) const { return mem_.template at<ContextI>(r); }
  State* stats(const ContextI* c) const { return mem_.template at<State>(c->stats); }
  static State* one_state(ContextI* c) { return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2); }
  ContextI* suffix(const ContextI* c) const { return ctx(c->suffix); }
  uint32_t ref(const void* p) const { return mem_.ref(p); }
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
  See* make_esc_freq(unsigned num_masked1, uint32_t* esc_freq);
  void next_context();
  void update1();
  void update1_0();
  void update2();

  SubAllocator<Variant::I> mem_;
  ContextI* min_ctx_ = nullptr;
  ContextI* max_ctx_ = nullptr;
  State* found_ = nullptr;
  uint32_t order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0;
  int32_t run_length_ = 0, init_rl_ = 0;
  Restore restore_ = kRestart;
  See dummy_see_{};
  See see_[24][32];
  uint16_t bin_summ_[25][64];
};

}  // namespace quelva::ppmd
