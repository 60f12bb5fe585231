/*
 * Update records the latest figures and passes to Draw only those that are due; Draw writes the
 * line and sets drawn_, which tells Clear, Above and Done whether there is a line to erase.
 * active_ gates all drawing: it starts as the terminal test and ends false for good in Done.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

Progress::Progress(std::string what, long long total)
    : what_(std::move(what)), total_(total), start_(Clock::now()), last_(), active_(Shown()) {}

Progress::~Progress() { Done(); }

bool Progress::Shown() {
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  return terminal;
}

void Progress::Update(long long done) { Update(done, std::string()); }

void Progress::Clear() {
  if (active_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

void Progress::Update(long long done, const std::string& note) {
  if (!active_) return;
  // Kept even when the redraw is skipped, so that Above redraws with the newest figures.
  done_ = done;
  note_ = note;
  const auto now = Clock::now();
  // The first line, the first after Clear and the final count skip the 200 ms wait.
  if (drawn_ && done < total_ && now - last_ < std::chrono::milliseconds(200)) return;
  Draw(done, now);
}

void Progress::Above(const char* text) {
  static const bool sameTerminal = isatty(STDOUT_FILENO) == 1;
  const bool redraw = active_ && drawn_ && sameTerminal;
  if (redraw) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  std::fputs(text, stdout);
  if (redraw) {
    // The text must reach the terminal before the line is drawn below it, as the two streams are
    // buffered apart.
    std::fflush(stdout);
    Draw(done_, Clock::now());
  }
}

void Progress::Draw(long long done, Clock::time_point now) {
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char left[32] = "";
  if (rate > 0 && done < total_) {
    // Rounded to whole seconds; a crawling rate gives a huge estimate, held where it still fits.
    const double estimate = static_cast<double>(total_ - done) / rate;
    // At the cap the text is ", 16666666666666:40 left", 24 characters of the 32. Minutes are not
    // turned into hours: 3700 s shows as 61:40.
    const long long s = std::llround(std::min(estimate, 1e15));
    std::snprintf(left, sizeof left, ", %lld:%02lld left", s / 60, s % 60);
  }
  // \r and erase-to-end keep one line however often it is redrawn.
  std::fprintf(stderr, "\r%s %lld of %lld, %.1f/s%s%s%s\033[K", what_.c_str(), done, total_, rate,
               left, note_.empty() ? "" : ", ", note_.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Done() {
  if (active_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  active_ = false;
}
