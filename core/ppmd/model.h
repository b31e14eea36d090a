// PPMd: the model that both variants share, as a template over what
// differs between them.
//
// The two variants walk the same way: a symbol is looked up in the current
// context's list (or, for a one-symbol context, with a binary probability);
// an escape moves to the suffix context with the symbols already tried
// masked out; the found symbol then gains frequency and the model grows.
// What differs are the update rules, and they stay in the variant classes
// (ModelI, ModelH), which derive from Model<ModelX, ContextX, V>:
//
//   update1_0()       the first symbol of the list was found
//   decode_binary()   a one-symbol context: decode the bit and update
//   make_esc_freq()   the escape frequency of a masked context
//   escape_list()     what a variant notes when the list escapes
//   next_context(), update_model(), rescale()
//
// The range decoder is the variant's too; its clamp() says whether a total
// may exceed the range (variant I's carry-less coder clamps it).
#pragma once

#include "core/ppmd/memory.h"

namespace quelva::ppmd {

template <class Derived, class Context, Variant V>
class Model {
 public:
  bool allocate(uint32_t size) { return mem_.allocate(size); }

  // The next symbol, -1 at the end marker, -2 for invalid data.
  template <class RangeDecoder>
  int decode_symbol(RangeDecoder& rc);

 protected:
  Context* ctx(uint32_t r) const { return mem_.template at<Context>(r); }
  State* stats(const Context* c) const { return mem_.template at<State>(c->stats); }
  static State* one_state(Context* c) { return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2); }
  Context* suffix(const Context* c) const { return ctx(c->suffix); }
  uint32_t ref(const void* p) const { return mem_.ref(p); }

  // Empties the memory block and builds the root context: all 256 symbols
  // with frequency 1.
  void start_model();
  // The found symbol becomes more likely in the suffix context too; returns
  // its state there (nothing when the rule does not apply).
  State* raise_in_suffix();
  // The state of `sym` in a context with a list that holds it.
  State* find_state(const Context* c, uint8_t sym) const {
    State* s = stats(c);
    while (s->symbol != sym) s++;
    return s;
  }
  // The walk that starts building successors: up the suffixes of `c`, with
  // pick(c) giving the found symbol's state in each (after the variant's
  // own update). States whose successor is still the text position
  // `up_branch` are added to ps[num_ps...]. Returns the first context a
  // state leads to, or the root when the walk ends there; nothing when more
  // states than orders piled up (never in a sound model).
  template <class Pick>
  Context* walk_suffixes(Context* c, uint32_t up_branch, State** ps, unsigned& num_ps, Pick pick);
  // Makes room for one more state in c's full list of `old_nu` units:
  // moves it to a block of the next size class when `old_nu + 1` units do
  // not fit its own. False when memory ran out.
  bool grow_list(Context* c, unsigned old_nu);
  // Builds the chain of one-symbol contexts, each holding `up`, below the
  // states ps[0..num_ps) (longest last), starting from the suffix `c`;
  // init(c1) sets what else a variant keeps in a new context. Returns the
  // longest new context, nothing when memory ran out.
  template <class Init>
  Context* link_chain(Context* c, const State& up, State* const* ps, unsigned num_ps, Init init);
  // A symbol other than the list's first was found.
  void update1();
  // A symbol was found after escapes.
  void update2();

  Derived& self() { return static_cast<Derived&>(*this); }

  SubAllocator<V> mem_;
  Context* min_ctx_ = nullptr;
  Context* max_ctx_ = nullptr;
  State* found_ = nullptr;
  uint32_t order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0;
  int32_t run_length_ = 0, init_rl_ = 0;
  See dummy_see_{};
};

template <class Derived, class Context, Variant V>
void Model<Derived, Context, V>::start_model() {
  mem_.reset();
  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<int32_t>(std::min<uint32_t>(max_order_, 12)) - 1;
  prev_success_ = 0;

  mem_.hi_unit -= kUnitSize;
  Context* mc = reinterpret_cast<Context*>(mem_.hi_unit);
  State* s = reinterpret_cast<State*>(mem_.lo_unit);
  mem_.lo_unit += u2b(256 / 2);
  min_ctx_ = max_ctx_ = mc;
  found_ = s;
  *mc = Context{};
  mc->set_symbols(256);
  mc->summ_freq = 256 + 1;
  mc->stats = ref(s);
  for (unsigned i = 0; i < 256; i++, s++) {
    s->symbol = static_cast<uint8_t>(i);
    s->freq = 1;
    s->set_successor(0);
  }
}

template <class Derived, class Context, Variant V>
State* Model<Derived, Context, V>::raise_in_suffix() {
  if (found_->freq >= kMaxFreq / 4 || !min_ctx_->suffix) return nullptr;
  const uint8_t f_sym = found_->symbol;
  Context* c = suffix(min_ctx_);
  State* s;
  if (c->symbols() == 1) {
    s = one_state(c);
    if (s->freq < 32) s->freq++;
  } else {
    s = stats(c);
    if (s->symbol != f_sym) {
      do s++;
      while (s->symbol != f_sym);
      if (s[0].freq >= s[-1].freq) {
        swap_states(&s[0], &s[-1]);
        s--;
      }
    }
    if (s->freq < kMaxFreq - 9) {
      s->freq = static_cast<uint8_t>(s->freq + 2);
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
    }
  }
  return s;
}

template <class Derived, class Context, Variant V>
template <class Pick>
Context* Model<Derived, Context, V>::walk_suffixes(Context* c, uint32_t up_branch, State** ps, unsigned& num_ps,
                                                  Pick pick) {
  while (c->suffix) {
    c = suffix(c);
    State* s = pick(c);
    const uint32_t successor = s->successor();
    if (successor != up_branch) return ctx(successor);
    if (num_ps == kMaxOrderLimit + 1) return nullptr;
    ps[num_ps++] = s;
  }
  return c;
}

template <class Derived, class Context, Variant V>
bool Model<Derived, Context, V>::grow_list(Context* c, unsigned old_nu) {
  const unsigned i = u2i(old_nu);
  if (i == u2i(old_nu + 1)) return true;
  void* p = mem_.alloc_units(i + 1);
  if (!p) return false;
  void* old_p = stats(c);
  std::memcpy(p, old_p, u2b(old_nu));
  mem_.insert_node(old_p, i);
  c->stats = ref(p);
  return true;
}

template <class Derived, class Context, Variant V>
template <class Init>
Context* Model<Derived, Context, V>::link_chain(Context* c, const State& up, State* const* ps, unsigned num_ps,
                                               Init init) {
  do {
    Context* c1 = static_cast<Context*>(mem_.alloc_context());
    if (!c1) return nullptr;
    init(c1);
    c1->set_symbols(1);
    *one_state(c1) = up;
    c1->suffix = ref(c);
    ps[--num_ps]->set_successor(ref(c1));
    c = c1;
  } while (num_ps != 0);
  return c;
}

template <class Derived, class Context, Variant V>
void Model<Derived, Context, V>::update1() {
  State* s = found_;
  const unsigned freq = s->freq + 4u;
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  s->freq = static_cast<uint8_t>(freq);
  if (freq > s[-1].freq) {
    swap_states(s, &s[-1]);
    found_ = --s;
    if (freq > kMaxFreq) self().rescale();
  }
  self().next_context();
}

template <class Derived, class Context, Variant V>
void Model<Derived, Context, V>::update2() {
  const unsigned freq = found_->freq + 4u;
  run_length_ = init_rl_;
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  found_->freq = static_cast<uint8_t>(freq);
  if (freq > kMaxFreq) self().rescale();
  self().update_model();
}

template <class Derived, class Context, Variant V>
template <class RangeDecoder>
int Model<Derived, Context, V>::decode_symbol(RangeDecoder& rc) {
  uint8_t mask[256];
  if (min_ctx_->symbols() != 1) {
    State* s = stats(min_ctx_);
    const uint32_t summ = rc.clamp(min_ctx_->summ_freq);
    const uint32_t count = rc.threshold(summ);
    uint32_t hi = s->freq;
    if (count < hi) {
      rc.decode(0, s->freq);
      found_ = s;
      const uint8_t sym = s->symbol;
      self().update1_0();
      return sym;
    }
    prev_success_ = 0;
    for (unsigned i = min_ctx_->symbols() - 1; i > 0; i--) {
      hi += (++s)->freq;
      if (hi > count) {
        rc.decode(hi - s->freq, s->freq);
        found_ = s;
        const uint8_t sym = s->symbol;
        update1();
        return sym;
      }
    }
    if (count >= summ) return -2;
    self().escape_list();
    rc.decode(hi, summ - hi);
    std::memset(mask, 0xFF, sizeof mask);
    for (State* p = stats(min_ctx_); p <= s; p++) mask[p->symbol] = 0;
  } else {
    const int sym = self().decode_binary(rc);
    if (sym >= 0) return sym;
    std::memset(mask, 0xFF, sizeof mask);
    mask[one_state(min_ctx_)->symbol] = 0;
  }

  for (;;) {
    // Escape: continue in the shortest suffix with unmasked symbols.
    Context* mc = min_ctx_;
    const unsigned num_masked = mc->symbols();
    do {
      order_fall_++;
      if (!mc->suffix) return -1;
      mc = suffix(mc);
    } while (mc->symbols() == num_masked);
    min_ctx_ = mc;

    State* const first = stats(mc);
    State* const end = first + mc->symbols();
    uint32_t hi = 0;
    for (State* p = first; p != end; p++) hi += p->freq & mask[p->symbol];

    uint32_t esc;
    See* see = self().make_esc_freq(num_masked, &esc);
    const uint32_t freq_sum = esc + hi;
    const uint32_t total = rc.clamp(freq_sum);
    const uint32_t count = rc.threshold(total);
    if (count < hi) {
      State* p = first;
      uint32_t acc = 0;
      for (;; p++) {
        acc += p->freq & mask[p->symbol];
        if (acc > count) break;
      }
      rc.decode(acc - p->freq, p->freq);
      see->update();
      found_ = p;
      const uint8_t sym = p->symbol;
      update2();
      return sym;
    }
    if (count >= total) return -2;
    rc.decode(hi, total - hi);
    see->summ = static_cast<uint16_t>(see->summ + freq_sum);
    for (State* p = first; p != end; p++) mask[p->symbol] = 0;
  }
}

}  // namespace quelva::ppmd
