/*
 * Takes one RAR extraction from reading the archive to the final status. The archive is read
 * natively first; then solid and non-solid archives take separate paths, which both decode
 * natively and collect what was given back as entry indices. The UnRAR callback runs at most once
 * per extraction, with that set or with nothing for the whole archive. A damaged file is reported
 * last, so it does not keep the other files from being extracted.
 */
#include "core/rar5/route.h"

#include <cstdio>

#include "core/os/os.h"
#include "core/rar5/mod.h"
#include "core/rar5/parallel.h"
#include "core/rar5/passes.h"
#include "core/rar5/single.h"
#include "core/whole.h"

namespace quelva {

namespace {

// Presence alone counts: a value of 0 turns the statistics line on too.
bool stats_wanted() { return os::get_env("QUELVA_STATS").has_value(); }

void print_stats(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

Status extract_non_solid(const Rar5Archive& archive, const Sink& sink, const Options& options,
                         const Rar5UnrarPass& unrar) {
  const uint64_t threads = worker_count(options.threads);
  Rar5Plan plan = plan_rar5_files(archive, sink, decode_budget_limit(), threads);
  if (options.progress) options.progress->total_bytes.store(plan.total_bytes);
  for (const Rar5File* f : plan.folders) QV_TRY(create_dir_entry(sink, f->name));
  QV_TRY_ASSIGN(auto volumes, open_volume_handles(archive.volumes));

  Rar5PassResult passes = run_rar5_passes(plan.engine, plan.small, volumes, sink, options.threads);
  if (passes.error) return std::move(*passes.error);
  if (stats_wanted()) print_stats(rar5_stats_line(plan, passes));

  // Three sources merge into one set: indices 2 and 7 refused by the reader and 4 given back by a
  // pass lead to a single UnRAR run over 2, 4 and 7.
  std::unordered_set<uint64_t> redo(plan.unrar.begin(), plan.unrar.end());
  redo.insert(passes.small_redo.begin(), passes.small_redo.end());
  redo.insert(passes.engine_redo.begin(), passes.engine_redo.end());
  // An empty set means no work is left, so the callback is skipped; passing nothing instead would
  // extract the whole archive again. An error from it comes before a damage report.
  if (!redo.empty()) QV_TRY(unrar(redo));
  if (!passes.damaged.empty()) {
    const Rar5Damaged& d = passes.damaged.front();
    return make_damaged_error(archive.volumes, d.name, d.part);
  }
  return {};
}

Status extract_solid(const Rar5Archive& archive, const Sink& sink, const Options& options,
                     const Rar5UnrarPass& unrar) {
  std::vector<const Rar5File*> compressed, stored;
  for (const Rar5File& f : archive.files) {
    if (f.folder && !f.link) continue;
    if (!f.eligible) return unrar(std::nullopt);  // selected or not: the window needs every file
    (f.compressed() ? compressed : stored).push_back(&f);
  }
  if (options.progress) {
    uint64_t total = 0;
    for (const auto* list : {&compressed, &stored})
      for (const Rar5File* f : *list)
        if (is_selected(sink, f->name)) total += f->unpacked_size;
    options.progress->total_bytes.store(total);
  }
  // Folders wait until the files have passed the eligibility test, so an archive refused above
  // reaches UnRAR with nothing created here.
  for (const Rar5File& f : archive.files)
    if (f.folder) QV_TRY(create_dir_entry(sink, f.name));
  QV_TRY_ASSIGN(auto volumes, open_volume_handles(archive.volumes));
  const uint64_t done_before = options.progress ? options.progress->done_bytes.load() : 0;

  // Every compressed file depends on the window the ones before it left, so
  // the engine decodes all of them in one run, selected or not.
  Rar5Outcome engine = compressed.empty() ? Rar5Outcome::done()
                                          : run_rar5_engine(volumes, compressed, sink, worker_count(options.threads));
  const bool engine_done = engine.kind == Rar5Outcome::Kind::Done;
  if (stats_wanted())
    print_stats("rar5: solid archive, " + std::to_string(compressed.size()) + " files by " +
                (engine_done ? "the engine" : "unRAR") + ", " + std::to_string(stored.size()) + " stored\n");
  if (engine.kind == Rar5Outcome::Kind::Failed) return std::move(*engine.error);
  if (!engine_done) {
    // Redo: the engine removed what it wrote; what it counted goes too.
    if (options.progress) {
      // Only this run's share is taken back: with 100 bytes counted before and 160 now, 60 go. The
      // comparison keeps the unsigned difference from wrapping.
      const uint64_t now = options.progress->done_bytes.load();
      if (now > done_before) take_back_done_bytes(*options.progress, now - done_before);
    }
    return unrar(std::nullopt);
  }

  // Stored files do not need the window, so each can be given back alone by its index. They run
  // one after another here, so one file at a time draws on the budget.
  MemoryBudget budget(decode_budget_limit());
  std::unordered_set<uint64_t> redo;
  std::optional<Rar5Damaged> damaged;
  for (const Rar5File* f : stored) {
    if (!is_selected(sink, f->name)) continue;
    Rar5Outcome out = decode_rar5_file(volumes, *f, sink, budget);
    switch (out.kind) {
      case Rar5Outcome::Kind::Done: break;
      case Rar5Outcome::Kind::Redo: redo.insert(f->entry_index); break;
      case Rar5Outcome::Kind::DamagedAfterWrite:
        if (!damaged) damaged = Rar5Damaged{f->name, out.part};
        break;
      case Rar5Outcome::Kind::Failed: return std::move(*out.error);
    }
  }
  if (!redo.empty()) QV_TRY(unrar(redo));
  if (damaged) return make_damaged_error(archive.volumes, damaged->name, damaged->part);
  return {};
}

}  // namespace

Status extract_rar_routed(const fs::path& archive, const Sink& sink, const Options& options,
                          const Rar5UnrarPass& unrar) {
  if (os::get_env("QUELVA_NO_RAR5").has_value()) return unrar(std::nullopt);
  QV_TRY_ASSIGN(auto read, read_rar5_archive(archive, options));
  if (!read) return unrar(std::nullopt);
  // The file lists built by both paths hold pointers into this archive, so `read` must stay alive
  // until they return.
  const Rar5Archive& a = *read;
  return a.solid ? extract_solid(a, sink, options, unrar) : extract_non_solid(a, sink, options, unrar);
}

}  // namespace quelva
