/*
 * Keeps the PPMd context tree and its adaptive tables in step with the decoded symbols.
 * decode_binary handles a context with one symbol and update1_0 credits a symbol found in a longer
 * list; on a hit both end in next_context, which enters the found state's successor or has
 * update_model extend the tree. The methods share min_ctx_, max_ctx_, found_ and order_fall_, so
 * found_ must be set before next_context runs. When memory runs out, update_model calls restart
 * and learning begins again.
 */
#include "core/ppmd/model_h.h"

namespace quelva::ppmd {

void ModelH::restart() {
  start_model();
  // Row i serves a lone symbol of frequency i + 1, as decode_binary indexes with freq - 1, and the
  // escape share shrinks as that frequency grows. Values repeat in steps of 8 because the higher
  // columns stand for symbol class and run length, which start out equal.
  for (unsigned i = 0; i < 128; i++)
    for (unsigned k = 0; k < 8; k++) {
      const uint16_t val = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = val;
    }
  for (unsigned i = 0; i < 25; i++)
    for (unsigned k = 0; k < 16; k++) see_[i][k] = See{static_cast<uint16_t>((5 * i + 10) << (kPeriodBits - 4)),
                                                       kPeriodBits - 4, 4};
}

// Turns a successor that still points into the text into real contexts. With skip, found_ stays
// out of ps and the caller sets its successor itself. Callers take null as exhausted memory and
// restart.
ContextH* ModelH::create_successors(bool skip) {
  ContextH* c = min_ctx_;
  const uint32_t up_branch = found_->successor();
  State* ps[kMaxOrderLimit + 1];
  unsigned num_ps = 0;
  if (!skip) ps[num_ps++] = found_;
  c = walk_suffixes(c, up_branch, ps, num_ps, [this](ContextH* sc) {
    return sc->num_stats != 1 ? find_state(sc, found_->symbol) : one_state(sc);
  });
  if (!c || num_ps == 0) return c;

  State up;
  up.symbol = *mem_.ptr(up_branch);
  up.set_successor(up_branch + 1);
  if (c->num_stats == 1) {
    up.freq = one_state(c)->freq;
  } else {
    const State* s = find_state(c, up.symbol);
    // Estimates the frequency from the symbol's weight against the rest of c. With cf = 3 and s0 =
    // 10, 15 > 10 gives f = 1 and freq 2; with cf = 10 and s0 = 4, 31 / 8 gives f = 3 and freq 4.
    const uint32_t cf = s->freq - 1u;
    const uint32_t s0 = c->summ_freq - c->num_stats - cf;
    uint32_t f;
    if (2 * cf <= s0)
      f = 5 * cf > s0;
    else
      f = s0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : cf;  // s0 == 0 cannot happen in a sound model
    up.freq = static_cast<uint8_t>(1 + f);
  }

  return link_chain(c, up, ps, num_ps, [](ContextH*) {});
}

void ModelH::update_model() {
  uint32_t f_successor = found_->successor();
  const uint8_t f_sym = found_->symbol;
  raise_in_suffix();

  if (order_fall_ == 0) {
    min_ctx_ = max_ctx_ = create_successors(true);
    if (!min_ctx_) {
      restart();
      return;
    }
    found_->set_successor(ref(min_ctx_));
    return;
  }

  *mem_.text++ = f_sym;
  uint32_t successor = ref(mem_.text);
  if (mem_.text >= mem_.units_start) {
    restart();
    return;
  }

  if (f_successor) {
    // Contexts lie above the text, so a successor at or below the text position is raw text and
    // must become a context before min_ctx_ can move there.
    if (f_successor <= successor) {
      ContextH* cs = create_successors(false);
      if (!cs) {
        restart();
        return;
      }
      f_successor = ref(cs);
    }
    // Back at full order, the states added below point straight at the context f_successor. They
    // no longer refer to the text byte just written, so it is given up.
    if (--order_fall_ == 0) {
      successor = f_successor;
      mem_.text -= (max_ctx_ != min_ctx_);
    }
  } else {
    found_->set_successor(successor);
    f_successor = ref(min_ctx_);
  }

  const unsigned ns = min_ctx_->num_stats;
  const uint32_t s0 = min_ctx_->summ_freq - ns - (found_->freq - 1u);
  const uint32_t f_freq = found_->freq;

  for (ContextH* c = max_ctx_; c != min_ctx_; c = suffix(c)) {
    const unsigned ns1 = c->num_stats;
    if (ns1 != 1) {
      if ((ns1 & 1) == 0 && !grow_list(c, ns1 >> 1)) {
        restart();
        return;
      }
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                           2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
    } else {
      // The lone state sits inside the context record, so it is copied out before stats and
      // summ_freq are written.
      State* s = static_cast<State*>(mem_.alloc_units(0));
      if (!s) {
        restart();
        return;
      }
      *s = *one_state(c);
      c->stats = ref(s);
      if (s->freq < kMaxFreq / 4 - 1)
        s->freq = static_cast<uint8_t>(s->freq << 1);
      else
        s->freq = kMaxFreq - 4;
      c->summ_freq = static_cast<uint16_t>(s->freq + init_esc_ + (ns > 3));
    }
    // Carries the symbol's weight in min_ctx_ over to c. With f_freq = 4, summ_freq = 20 and s0 =
    // 30, cf is 208 and sf is 50, so the new frequency is 1 + 1 + 1 = 3 and summ_freq becomes 23.
    uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
    const uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
    }
    State* s = stats(c) + ns1;
    s->set_successor(successor);
    s->symbol = f_sym;
    s->freq = static_cast<uint8_t>(cf);
    c->num_stats = static_cast<uint16_t>(ns1 + 1);
  }
  max_ctx_ = min_ctx_ = ctx(f_successor);
}

void ModelH::rescale() {
  State* const st = stats(min_ctx_);
  State* s = found_;
  {
    const State tmp = *s;
    for (; s != st; s--) s[0] = s[-1];
    *s = tmp;
  }
  unsigned esc = min_ctx_->summ_freq - s->freq;
  // Below full order a frequency of 1 rounds up and stays 1; at full order it becomes 0 and the
  // symbol is dropped further down.
  const unsigned adder = order_fall_ != 0;
  s->freq = static_cast<uint8_t>((s->freq + 4 + adder) >> 1);
  unsigned sum = s->freq;
  unsigned i = min_ctx_->num_stats - 1;
  do {
    esc -= (++s)->freq;
    s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
    sum += s->freq;
    if (s[0].freq > s[-1].freq) {
      State* s1 = s;
      const State tmp = *s1;
      do s1[0] = s1[-1];
      while (--s1 != st && tmp.freq > s1[-1].freq);
      *s1 = tmp;
    }
  } while (--i);

  // The list is sorted, so zeros sit at its end, and i is 0 again after the loop. Dropping 2 of 5
  // symbols adds 2 to esc and shrinks the list from 3 units to 2.
  if (s->freq == 0) {
    const unsigned num_stats = min_ctx_->num_stats;
    do i++;
    while ((--s)->freq == 0);
    esc += i;
    min_ctx_->num_stats = static_cast<uint16_t>(num_stats - i);
    if (min_ctx_->num_stats == 1) {
      State tmp = *st;
      do {
        tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
        esc >>= 1;
      } while (esc > 1);
      mem_.insert_node(st, u2i((num_stats + 1) >> 1));
      *(found_ = one_state(min_ctx_)) = tmp;
      return;
    }
    const unsigned n0 = (num_stats + 1) >> 1, n1 = (min_ctx_->num_stats + 1u) >> 1;
    if (n0 != n1) min_ctx_->stats = ref(mem_.shrink_units(st, n0, n1));
  }
  min_ctx_->summ_freq = static_cast<uint16_t>(sum + esc - (esc >> 1));
  // next_context reads found_ next, so it must point into the list, which may just have moved.
  found_ = stats(min_ctx_);
}

See* ModelH::make_esc_freq(unsigned num_masked, uint32_t* esc_freq) {
  const ContextH* mc = min_ctx_;
  const unsigned non_masked = mc->num_stats - num_masked;
  if (mc->num_stats == 256) {
    *esc_freq = 1;
    return &dummy_see_;
  }
  // The comparisons add 1, 2 and 4 and hi_bits_flag_ adds 0 or 8, which covers the 16 columns.
  See* see = see_[kNs2IndxH[non_masked - 1]] +
             (non_masked < static_cast<unsigned>(suffix(mc)->num_stats) - mc->num_stats) +
             2 * static_cast<unsigned>(mc->summ_freq < 11 * mc->num_stats) +
             4 * static_cast<unsigned>(num_masked > non_masked) + hi_bits_flag_;
  *esc_freq = see->take_mean();
  return see;
}

void ModelH::next_context() {
  const uint32_t successor = found_->successor();
  if (order_fall_ == 0 && mem_.ptr(successor) > mem_.text)
    min_ctx_ = max_ctx_ = ctx(successor);
  else
    update_model();
}

void ModelH::update1_0() {
  prev_success_ = 2u * found_->freq > min_ctx_->summ_freq;
  run_length_ += static_cast<int32_t>(prev_success_);
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  found_->freq = static_cast<uint8_t>(found_->freq + 4);
  if (found_->freq > kMaxFreq) rescale();
  next_context();
}

// A one-symbol context: the symbol, or -1 for an escape.
int ModelH::decode_binary(RangeDecoderH& rc) {
  State* one = one_state(min_ctx_);
  // Must be read while found_ is still the previous symbol; a hit below moves it to this context's
  // state.
  hi_bits_flag_ = hb2flag(found_->symbol);
  uint16_t* prob = &bin_summ_[one->freq - 1][prev_success_ + kNs2BsIndx[suffix(min_ctx_)->num_stats - 1] +
                                             hi_bits_flag_ + 2 * hb2flag(one->symbol) + ((run_length_ >> 26) & 0x20)];
  if (rc.bit(*prob) == 0) {
    *prob = static_cast<uint16_t>(*prob + (1u << kIntBits) - bin_mean(*prob));
    found_ = one;
    // Saved first, because next_context can restart the model and overwrite this state.
    const uint8_t sym = one->symbol;
    found_->freq = static_cast<uint8_t>(found_->freq + (found_->freq < 128));
    prev_success_ = 1;
    run_length_++;
    next_context();
    return sym;
  }
  *prob = static_cast<uint16_t>(*prob - bin_mean(*prob));
  init_esc_ = kExpEscape[*prob >> 10];
  prev_success_ = 0;
  return -1;
}

template int Model<ModelH, ContextH, Variant::H>::decode_symbol(RangeDecoderH& rc);

}  // namespace quelva::ppmd
