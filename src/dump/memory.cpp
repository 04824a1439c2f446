// The memory image's runs of tetras and their source positions.
#include <algorithm>

#include "dump/dump.h"

namespace {

// The run that holds or would end at a: the last one starting at or below it.
template <typename Runs>
auto run_below(Runs& runs, std::uint64_t a) {
  auto it = runs.upper_bound(a);
  return it == runs.begin() ? runs.end() : std::prev(it);
}

}  // namespace

MemoryImage::iterator MemoryImage::find(std::uint64_t a) const {
  auto run = run_below(runs, a);
  if (run == runs.end() || (a - run->first) / 4 >= run->second.size()) return end();
  return {this, run, static_cast<std::size_t>((a - run->first) / 4)};
}

tetra* MemoryImage::at(std::uint64_t a) {
  auto run = run_below(runs, a);
  if (run == runs.end() || (a - run->first) / 4 >= run->second.size()) return nullptr;
  return &run->second[(a - run->first) / 4];
}

bool MemoryImage::loaded(std::uint64_t a) const {
  if (keep_values) return find(a) != end();
  auto span = run_below(spans, a);
  return span != spans.end() && (a - span->first) / 4 < span->second;
}

int MemoryImage::writes(std::uint64_t a) const {
  auto it = rewritten.find(a);
  return it == rewritten.end() ? 1 : it->second;
}

namespace {

void grow_span(std::map<std::uint64_t, std::uint64_t>& spans, std::uint64_t a) {
  auto span = run_below(spans, a);
  if (span != spans.end() && a - span->first == 4 * span->second)
    span->second++;
  else
    spans.emplace(a, 1);
}

}  // namespace

void MemoryImage::store(std::uint64_t a, tetra v, int file, int line) {
  tetra* t = keep_values ? at(a) : nullptr;
  if (t || (!keep_values && loaded(a))) {
    if (t) *t ^= v;
    auto [it, fresh] = rewritten.try_emplace(a, 2);
    if (!fresh) it->second++;
    return;
  }
  auto run = run_below(runs, a);
  if (!keep_values) {
    grow_span(spans, a);
  } else if (run != runs.end() && a - run->first == 4 * run->second.size() &&
             run->second.size() < RUN_LIMIT) {
    // A long run takes its whole room at once, so that growing it leaves
    // no freed blocks behind.
    std::vector<tetra>& values = run->second;
    if (values.size() == values.capacity() && values.size() >= RUN_LIMIT / 64)
      values.reserve(RUN_LIMIT);
    values.push_back(v);
  } else {
    // The run written so far is most likely complete: it gives back its
    // spare room before another one grows.
    if (growing) growing->shrink_to_fit();
    growing = &runs[a];
    growing->push_back(v);
  }
  tetras++;
  if (!keep_positions) return;
  // The position goes on from the last one where the reader went on from
  // the tetra before: the same file, the next line.
  if (!positions.empty() && last_fresh + 4 == a && a > positions.back().start) {
    const Position& p = positions.back();
    std::int64_t steps = static_cast<std::int64_t>((a - p.start) / 4);
    if (p.file == file && (p.line == 0 ? line == 0 : std::int64_t{line} - p.line == steps)) {
      last_fresh = a;
      return;
    }
  }
  last_fresh = a;
  positions.push_back({a, line, file});
}

void MemoryImage::finish() {
  if (growing) growing->shrink_to_fit();
  growing = nullptr;
  // Each start is the address of a tetra first written there: they differ.
  auto before = [](const Position& x, const Position& y) { return x.start < y.start; };
  if (!std::is_sorted(positions.begin(), positions.end(), before))
    std::sort(positions.begin(), positions.end(), before);
}

void MemoryImage::position(std::uint64_t a, int* file, int* line) const {
  if (positions.empty()) {
    *file = -1;
    *line = 0;
    return;
  }
  // Every tetra lies in the run of positions that its first write began.
  auto p =
      std::prev(std::upper_bound(positions.begin(), positions.end(), a,
                                 [](std::uint64_t v, const Position& q) { return v < q.start; }));
  *file = p->file;
  *line = p->line ? p->line + static_cast<int>((a - p->start) / 4) : 0;
}

std::pair<std::uint64_t, MemoryTetra> MemoryImage::iterator::operator*() const {
  std::uint64_t a = run->first + 4 * k;
  MemoryTetra m{run->second[k], image->writes(a), -1, 0};
  image->position(a, &m.file, &m.line);
  return {a, m};
}
