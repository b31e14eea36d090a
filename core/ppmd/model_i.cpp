#include "core/ppmd/model_i.h"

namespace quelva::ppmd {

void ModelI::restart() {
  start_model();
  // Several frequencies can share a row. The while loop leaves i at the first index past row m,
  // and that i sets the row's escape share; decode_binary finds the row through the same table
  // with freq - 1.
  for (unsigned i = 0, m = 0; m < 25; m++) {
    while (kNs2IndxI[i] == m) i++;
    for (unsigned k = 0; k < 8; k++) {
      const uint16_t val = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
      for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = val;
    }
  }
  // The offset of 3 matches make_esc_freq, which looks up num_stats + 2 and subtracts 3. Change
  // both together.
  for (unsigned i = 0, m = 0; m < 24; m++) {
    while (kNs2IndxI[i + 3] == m + 3) i++;
    const uint16_t summ = static_cast<uint16_t>((2 * i + 5) << (kPeriodBits - 4));
    for (unsigned k = 0; k < 32; k++) see_[m][k] = See{summ, kPeriodBits - 4, 7};
  }
  dummy_see_ = See{0, kPeriodBits, 64};
}

// Shrinks a context's list after symbols were removed and scales the
// frequencies down by `scale` bits (0 or 1).
void ModelI::refresh(ContextI* c, unsigned old_nu, unsigned scale) {
  // There are i + 1 states, which take (i + 2) >> 1 units. i must be at least 1, since the loop
  // below runs once before it tests.
  unsigned i = c->num_stats;
  State* s = static_cast<State*>(mem_.shrink_units(stats(c), old_nu, (i + 2) >> 1));
  c->stats = ref(s);
  // A sum of 32768 or more forces a halving, which keeps it within 16 bits.
  scale |= (c->summ_freq >= (1u << 15));
  uint8_t flags = high3(s->symbol);
  unsigned esc = c->summ_freq - s->freq;
  // Rounding up means no state falls to 0 here: with scale 1, a frequency of 5 becomes 3 and 1
  // stays 1. What summ_freq held beyond the states' own frequencies remains in esc and is scaled
  // the same way.
  unsigned freq = (s->freq + scale) >> scale;
  unsigned sum = freq;
  s->freq = static_cast<uint8_t>(freq);
  do {
    freq = (++s)->freq;
    esc -= freq;
    freq = (freq + scale) >> scale;
    sum += freq;
    s->freq = static_cast<uint8_t>(freq);
    flags |= high3(s->symbol);
  } while (--i);
  c->summ_freq = static_cast<uint16_t>(sum + ((esc + scale) >> scale));
  // The flag for high symbols is rebuilt from the states that remain, and kFlagRescaled is carried
  // over only when this call halves.
  c->flags = static_cast<uint8_t>((c->flags & (kFlagPrevHigh + kFlagRescaled * scale)) + flags);
}

// Removes text successors and contexts above the maximum order, and
// contexts left without successors; returns the context's ref or 0 when it
// was removed.
uint32_t ModelI::cut_off(ContextI* c, unsigned order) {
  int ns = c->num_stats;
  if (ns == 0) {
    State* s = one_state(c);
    uint32_t successor = s->successor();
    if (is_context(successor)) {
      successor = order < max_order_ ? cut_off(ctx(successor), order + 1) : 0;
      s->set_successor(successor);
      // Up to order 9 a one-symbol context is kept even if its successor was just removed. Above
      // that it is freed, and the caller stores the returned 0 as its own successor.
      if (successor || order <= 9) return ref(c);
    }
    mem_.special_free_unit(c);
    return 0;
  }

  const unsigned nu = (static_cast<unsigned>(ns) + 2) >> 1;
  State* st = stats(c);
  {
    // Lists just above the text area move up, so the text can grow.
    const unsigned indx = u2i(nu);
    // Applies to a list within 16 KiB above units_start when a free block of its size lies higher
    // up. A list that starts exactly at units_start lets that boundary rise; otherwise its old
    // units go to the free list.
    if (static_cast<uint32_t>(reinterpret_cast<uint8_t*>(st) - mem_.units_start) <= (1u << 14) &&
        c->stats <= mem_.free_head(indx)) {
      void* p = mem_.remove_node(indx);
      c->stats = ref(p);
      std::memcpy(p, st, u2b(nu));
      if (reinterpret_cast<uint8_t*>(st) != mem_.units_start)
        mem_.insert_node(st, indx);
      else
        mem_.units_start += u2b(i2u(indx));
      st = static_cast<State*>(p);
    }
  }

  // Walking down from the last state means that the state at ns, used to fill a gap, has already
  // been handled. At order 0 no state is dropped: those with text successors are swapped to the
  // end and cleared, and num_stats keeps its value.
  for (int j = ns; j >= 0; j--) {
    State* s = st + j;
    const uint32_t successor = s->successor();
    if (!is_context(successor)) {
      State* last = st + ns--;
      if (order) {
        if (s != last) *s = *last;
      } else {
        swap_states(s, last);
        last->set_successor(0);
      }
    } else {
      // If the context below is removed, the state itself stays in the list with successor 0.
      s->set_successor(order < max_order_ ? cut_off(ctx(successor), order + 1) : 0);
    }
  }

  if (ns != c->num_stats && order) {
    // ns reaches -1 when no state had a context as successor, so both the list and the record are
    // freed.
    if (ns < 0) {
      mem_.free_units(st, nu);
      mem_.special_free_unit(c);
      return 0;
    }
    c->num_stats = static_cast<uint8_t>(ns);
    if (ns == 0) {
      const State only = *st;
      c->flags = static_cast<uint8_t>((c->flags & kFlagPrevHigh) + high3(only.symbol));
      State* one = one_state(c);
      *one = only;
      one->freq = static_cast<uint8_t>((only.freq + 11u) >> 3);
      mem_.free_units(st, nu);
    } else {
      refresh(c, nu, c->summ_freq > 16u * static_cast<unsigned>(ns));
    }
  }
  return ref(c);
}

// Memory ran out while contexts [max_ctx_, ctx_error) already got the new
// symbol: take it back there, then restart or cut the model down.
void ModelI::restore_model(ContextI* ctx_error) {
  // Text positions stored in the tree go stale here; the restart or the pruning below gets rid of
  // them.
  mem_.text = mem_.text_start();
  ContextI* c = max_ctx_;
  for (; c != ctx_error; c = suffix(c)) {
    // The new symbol was appended last, so lowering the count is enough to drop it. A list that
    // stays a list leaves the symbol's share of summ_freq to the escape.
    if (--c->num_stats == 0) {
      State* s = stats(c);
      const State only = *s;
      c->flags = static_cast<uint8_t>((c->flags & kFlagPrevHigh) + high3(only.symbol));
      State* one = one_state(c);
      *one = only;
      one->freq = static_cast<uint8_t>((only.freq + 11u) >> 3);
      mem_.special_free_unit(s);
    } else {
      // num_stats is already lowered, so + 3 instead of + 2 gives the unit count the list had
      // before.
      refresh(c, (c->num_stats + 3u) >> 1, 0);
    }
  }
  // These contexts had not received the symbol yet. They lose some certainty instead: a lone
  // state's frequency is halved, and a list gets 4 more in summ_freq, which counts towards its
  // escape.
  for (; c != min_ctx_; c = suffix(c)) {
    if (c->num_stats == 0) {
      one_state(c)->freq = static_cast<uint8_t>((one_state(c)->freq + 1u) >> 1);
    } else {
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + 4);
      if (c->summ_freq > 128u + 4u * c->num_stats) refresh(c, (c->num_stats + 2u) >> 1, 1);
    }
  }

  // Pruning needs a restore_ other than kRestart and at least half of the memory in use. It starts
  // from the context without a suffix and repeats until usage is at most three quarters.
  if (restore_ == kRestart || mem_.used_memory() < (mem_.size_ >> 1)) {
    restart();
  } else {
    while (max_ctx_->suffix) max_ctx_ = suffix(max_ctx_);
    do {
      cut_off(max_ctx_, 0);
      mem_.expand_text_area();
    } while (mem_.used_memory() > 3 * (mem_.size_ >> 2));
    mem_.glue_count = 0;
    // Decoding resumes in the shortest context, so the order counts as fallen by the full maximum.
    order_fall_ = max_order_;
  }
  min_ctx_ = max_ctx_;
}

// Builds the chain of one-symbol contexts for the found symbol up from the
// first suffix that already has a real successor.
ContextI* ModelI::create_successors(bool skip, State* s1, ContextI* c) {
  uint32_t up_branch = found_->successor();
  State* ps[kMaxOrderLimit + 1];
  unsigned num_ps = 0;
  if (!skip) ps[num_ps++] = found_;

  // s1 is the state that the caller already has for the first suffix. It is used once, without a
  // further increment, and then cleared so that longer walks look up their own states.
  c = walk_suffixes(c, up_branch, ps, num_ps, [this, &s1](ContextI* sc) {
    State* s;
    if (s1) {
      s = s1;
      s1 = nullptr;
    } else if (sc->num_stats != 0) {
      s = find_state(sc, found_->symbol);
      if (s->freq < kMaxFreq - 9) {
        s->freq++;
        sc->summ_freq++;
      }
    } else {
      s = one_state(sc);
      // A lone state gains 1 only if its suffix also holds one symbol and its frequency is below
      // 24.
      s->freq = static_cast<uint8_t>(s->freq + (!suffix(sc)->num_stats & (s->freq < 24)));
    }
    return s;
  });
  if (!c || num_ps == 0) return c;

  // The text byte at up_branch is the symbol that followed this context, and the byte after it
  // serves as successor of the new states.
  const uint8_t new_sym = *mem_.ptr(up_branch);
  up_branch++;
  const uint8_t flags = static_cast<uint8_t>(high4(found_->symbol) + high3(new_sym));
  uint8_t new_freq;
  if (c->num_stats == 0) {
    new_freq = one_state(c)->freq;
  } else {
    const State* s = find_state(c, new_sym);
    const uint32_t cf = s->freq - 1u;
    const uint32_t s0 = c->summ_freq - c->num_stats - cf;
    uint32_t f;
    // With cf = 9 and s0 = 4 the first test fails and (9 + 8 - 3) / 4 gives f = 3, so the new
    // frequency is 4.
    if (2 * cf <= s0)
      f = 5 * cf > s0;
    else
      f = s0 ? (cf + 2 * s0 - 3) / s0 : cf;  // s0 == 0 cannot happen in a sound model
    new_freq = static_cast<uint8_t>(1 + f);
  }

  State up;
  up.symbol = new_sym;
  up.freq = new_freq;
  up.set_successor(up_branch);
  return link_chain(c, up, ps, num_ps, [flags](ContextI* c1) { c1->flags = flags; });
}

// The found symbol had no successor: point it (and the suffixes without
// one) at the text, then find or build the context to continue in.
ContextI* ModelI::reduce_order(State* s1, ContextI* c) {
  State* s = nullptr;
  ContextI* const c1 = c;
  const uint32_t up_branch = ref(mem_.text);
  found_->set_successor(up_branch);
  // Counts one for found_ and one for each suffix that is given the text position below;
  // update_model then takes one off.
  order_fall_++;
  for (;;) {
    if (s1) {
      c = suffix(c);
      s = s1;
      s1 = nullptr;
    } else {
      // With no shorter context left, the walk ends and decoding continues in this one.
      if (!c->suffix) return c;
      c = suffix(c);
      if (c->num_stats) {
        s = find_state(c, found_->symbol);
        if (s->freq < kMaxFreq - 9) {
          s->freq = static_cast<uint8_t>(s->freq + 2);
          c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
        }
      } else {
        s = one_state(c);
        s->freq = static_cast<uint8_t>(s->freq + (s->freq < 32));
      }
    }
    if (s->successor()) break;
    s->set_successor(up_branch);
    order_fall_++;
  }

  // The successor is still text and must become a context. create_successors works on found_, so
  // found_ is switched to s for the call and put back afterwards.
  if (s->successor() <= up_branch) {
    State* saved = found_;
    found_ = s;
    ContextI* successor = create_successors(false, nullptr, c);
    s->set_successor(successor ? ref(successor) : 0);
    found_ = saved;
  }
  const uint32_t successor = s->successor();
  // order_fall_ is 1 when it was 0 on entry and the first suffix already had a successor. found_
  // then shares that successor and the text byte is given back; update_model does not take it back
  // again, as max_ctx_ equals min_ctx_ in this case.
  if (order_fall_ == 1 && c1 == max_ctx_) {
    found_->set_successor(successor);
    mem_.text--;
  }
  return successor ? ctx(successor) : nullptr;
}

void ModelI::update_model() {
  uint32_t min_successor = found_->successor();
  const unsigned f_freq = found_->freq;
  const uint8_t f_sym = found_->symbol;
  State* s = raise_in_suffix();

  ContextI* c = max_ctx_;
  if (order_fall_ == 0 && min_successor) {
    ContextI* cs = create_successors(true, s, min_ctx_);
    if (!cs) {
      // The old value is a text position that restore_model is about to make stale.
      found_->set_successor(0);
      restore_model(c);
      return;
    }
    found_->set_successor(ref(cs));
    min_ctx_ = max_ctx_ = cs;
    return;
  }

  *mem_.text++ = f_sym;
  if (mem_.text >= mem_.units_start) {
    restore_model(c);
    return;
  }
  uint32_t max_successor = ref(mem_.text);

  // The successor can be missing, a text position or a context. The first two are turned into a
  // context here, since min_ctx_ moves there at the end.
  if (!min_successor) {
    ContextI* cs = reduce_order(s, min_ctx_);
    if (!cs) {
      restore_model(c);
      return;
    }
    min_successor = ref(cs);
  } else if (!is_context(min_successor)) {
    ContextI* cs = create_successors(false, s, min_ctx_);
    if (!cs) {
      restore_model(c);
      return;
    }
    min_successor = ref(cs);
  }

  // This cannot go below 0: either order_fall_ was nonzero on entry or reduce_order has just
  // raised it.
  if (--order_fall_ == 0) {
    max_successor = min_successor;
    mem_.text -= (max_ctx_ != min_ctx_);
  }

  const uint8_t flag = high3(f_sym);
  const unsigned ns = min_ctx_->num_stats;
  // ns is one less than the symbol count, so this equals the sum minus one per symbol and minus
  // the found symbol's f_freq - 1.
  const uint32_t s0 = min_ctx_->summ_freq - ns - f_freq;

  // Add the symbol to every context from the longest down to min_ctx_.
  for (; c != min_ctx_; c = suffix(c)) {
    const unsigned ns1 = c->num_stats;
    uint32_t sum;
    if (ns1 != 0) {
      // A list with an even number of states fills its units: grow it.
      if ((ns1 & 1) && !grow_list(c, (ns1 + 1) >> 1)) {
        // c has not received the symbol yet, as num_stats rises further down, so it marks the end
        // of the range that restore_model takes back.
        restore_model(c);
        return;
      }
      sum = c->summ_freq + static_cast<uint32_t>(3 * ns1 + 1 < ns);
    } else {
      State* st = static_cast<State*>(mem_.alloc_units(0));
      if (!st) {
        restore_model(c);
        return;
      }
      const State only = *one_state(c);
      *st = only;
      c->stats = ref(st);
      unsigned freq = only.freq;
      freq = freq < kMaxFreq / 4 - 1 ? freq << 1 : kMaxFreq - 4;
      st->freq = static_cast<uint8_t>(freq);
      sum = freq + init_esc_ + (ns > 2);
    }

    State* ns_state = stats(c) + ns1 + 1;
    // With f_freq = 10, sum = 20 and s0 = 30, cf is 520 and sf is 50. That is above 9 * sf but not
    // 12 * sf, so the new state gets frequency 5 and sum becomes 25.
    uint32_t cf = 2 * (sum + 6) * f_freq;
    const uint32_t sf = s0 + sum;
    ns_state->symbol = f_sym;
    c->num_stats = static_cast<uint8_t>(ns1 + 1);
    ns_state->set_successor(max_successor);
    c->flags |= flag;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      sum += 4;
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      sum += cf;
    }
    c->summ_freq = static_cast<uint16_t>(sum);
    ns_state->freq = static_cast<uint8_t>(cf);
  }
  max_ctx_ = min_ctx_ = ctx(min_successor);
}

// Halves the frequencies of min_ctx_ (the found symbol first), keeps the
// list sorted and drops symbols that fall to 0.
void ModelI::rescale() {
  State* const st = stats(min_ctx_);
  State* s = found_;
  if (s != st) {
    const State tmp = *s;
    do s[0] = s[-1];
    while (--s != st);
    *s = tmp;
  }
  unsigned sum = s->freq;
  unsigned esc = min_ctx_->summ_freq - sum;
  const unsigned adder = order_fall_ != 0;
  // The extra 4 leaves the found symbol with at least 2, so the scan for zeros below stops at the
  // first state at the latest.
  sum = (sum + 4 + adder) >> 1;
  unsigned i = min_ctx_->num_stats;
  s->freq = static_cast<uint8_t>(sum);
  do {
    unsigned freq = (++s)->freq;
    esc -= freq;
    freq = (freq + adder) >> 1;
    sum += freq;
    s->freq = static_cast<uint8_t>(freq);
    if (freq > s[-1].freq) {
      const State tmp = *s;
      State* s1 = s;
      do s1[0] = s1[-1];
      while (--s1 != st && freq > s1[-1].freq);
      *s1 = tmp;
    }
  } while (--i);

  if (s->freq == 0) {
    i = 0;
    do i++;
    while ((--s)->freq == 0);
    esc += i;
    ContextI* mc = min_ctx_;
    const unsigned num_stats = mc->num_stats;
    const unsigned num_stats_new = num_stats - i;
    mc->num_stats = static_cast<uint8_t>(num_stats_new);
    const unsigned n0 = (num_stats + 2) >> 1;
    if (num_stats_new == 0) {
      // esc is at least 1 because the number of dropped symbols was added to it. The result is
      // twice the frequency divided by esc, rounded up: 10 with esc = 3 gives 22 / 3 = 7.
      unsigned freq = (2 * st->freq + esc - 1) / esc;
      if (freq > kMaxFreq / 3) freq = kMaxFreq / 3;
      mc->flags = static_cast<uint8_t>((mc->flags & kFlagPrevHigh) + high3(st->symbol));
      State* one = one_state(mc);
      *one = *st;
      one->freq = static_cast<uint8_t>(freq);
      found_ = one;
      mem_.insert_node(st, u2i(n0));
      return;
    }
    const unsigned n1 = (num_stats_new + 2) >> 1;
    if (n0 != n1) mc->stats = ref(mem_.shrink_units(st, n0, n1));
  }
  min_ctx_->summ_freq = static_cast<uint16_t>(sum + esc - (esc >> 1));
  min_ctx_->flags |= kFlagRescaled;
  // The list may have moved, and next_context reads the successor through found_.
  found_ = stats(min_ctx_);
}

See* ModelI::make_esc_freq(unsigned num_masked, uint32_t* esc_freq) {
  const ContextI* mc = min_ctx_;
  const unsigned num_stats = mc->num_stats;  // symbols - 1, as the rule counts
  if (num_stats == 0xFF) {
    *esc_freq = 1;
    return &dummy_see_;
  }
  // num_stats must be at least 1 here to keep the row index from going negative. The comparisons
  // fill the two lowest column bits and flags supplies the rest.
  See* see = see_[kNs2IndxI[num_stats + 2] - 3] + (mc->summ_freq > 11 * (num_stats + 1)) +
             2 * static_cast<unsigned>(2 * num_stats < suffix(mc)->num_stats + (num_masked - 1)) + mc->flags;
  *esc_freq = see->take_mean();
  return see;
}

void ModelI::next_context() {
  const uint32_t successor = found_->successor();
  if (order_fall_ == 0 && is_context(successor))
    min_ctx_ = max_ctx_ = ctx(successor);
  else
    update_model();
}

void ModelI::update1_0() {
  const unsigned freq = found_->freq;
  const unsigned summ = min_ctx_->summ_freq;
  // Equality counts as success here: a frequency of 10 in a sum of 20 sets prev_success_.
  prev_success_ = 2 * freq >= summ;
  run_length_ += static_cast<int32_t>(prev_success_);
  min_ctx_->summ_freq = static_cast<uint16_t>(summ + 4);
  found_->freq = static_cast<uint8_t>(freq + 4);
  if (freq + 4 > kMaxFreq) rescale();
  next_context();
}

// A one-symbol context: the symbol, or -1 for an escape.
int ModelI::decode_binary(RangeDecoderI& rc) {
  State* s = one_state(min_ctx_);
  // The shift brings the sign of run_length_ down to 0x20, so a negative run length uses the upper
  // half of the row.
  uint16_t* prob = &bin_summ_[kNs2IndxI[s->freq - 1]][prev_success_ + ((run_length_ >> 26) & 0x20) +
                                                       kNs2BsIndx[suffix(min_ctx_)->num_stats] + min_ctx_->flags];
  const uint32_t pr = *prob;
  const uint32_t size0 = (rc.range >> 14) * pr;
  const uint32_t pr1 = pr - bin_mean(pr);
  if (rc.code < size0) {
    *prob = static_cast<uint16_t>(pr1 + (1u << kIntBits));
    rc.range = size0;
    rc.normalize();
    found_ = s;
    // Read before next_context, which can prune or restart the tree and reuse this state's memory.
    const uint8_t sym = s->symbol;
    prev_success_ = 1;
    run_length_++;
    s->freq = static_cast<uint8_t>(s->freq + (s->freq < 196));
    next_context();
    return sym;
  }
  *prob = static_cast<uint16_t>(pr1);
  // update_model adds init_esc_ to summ_freq when a one-symbol context grows into a list.
  init_esc_ = kExpEscape[pr1 >> 10];
  rc.low += size0;
  rc.code -= size0;
  // Clearing the low 14 bits leaves (range >> 14) * kBinScale, so the escape gets the part of the
  // range that size0 does not cover.
  rc.range = (rc.range & ~(kBinScale - 1)) - size0;
  rc.normalize();
  prev_success_ = 0;
  return -1;
}

template int Model<ModelI, ContextI, Variant::I>::decode_symbol(RangeDecoderI& rc);

}  // namespace quelva::ppmd
