// progress: a one-line progress report on the error stream for long runs ("loading views 120 of
// 1800, 85.3/s, 0:19 left"). It writes only when the error stream is a terminal, so scripts, pipes
// and log files see exactly the program's messages; the line is redrawn at most a few times a
// second and cleared by Done (and by the destructor), before the program prints anything else.
#pragma once

#include <chrono>
#include <string>

class Progress {
 public:
  // what names the items ("loading views", "slices"); total is their number.
  Progress(std::string what, long long total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done items of total are finished.
  void Update(long long done);
  // The same, with a note after the figures ("range 3 of 8").
  void Update(long long done, const std::string& note);
  // Takes the line off the terminal so that a message can be written; the next Update draws it
  // again.
  void Clear();
  // Clears the line; nothing more is written.
  void Done();

  // Writes text on the standard output. When the progress line is on the same terminal, it is
  // taken down first and drawn again below the text, so the two never share a line. Called by
  // one thread at a time (a storing thread between its start and the main thread's join).
  void Above(const char* text);

  // Whether progress lines are written at all in this process (the error stream is a terminal).
  static bool Shown();

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(long long done, Clock::time_point now);

  std::string what_, note_;
  long long total_;
  Clock::time_point start_, last_;
  long long done_ = 0;
  bool active_;
  bool drawn_ = false;
};
