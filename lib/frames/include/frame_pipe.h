// frame_pipe: the frames of a source read in order on a thread of their own, ahead of their use,
// so that reading frame k + 1 overlaps the work on frame k.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"

class FramePipe {
 public:
  // Reads rows r0 .. r0 + rows - 1 of frames 0, 1, ... of source into a pool of depth buffers
  // (at least 2): the reader waits while every buffer is read and not yet handed back, so memory
  // stays at depth frames. The source is the reader's alone until the pipe is gone.
  FramePipe(FrameSource* source, int r0, int rows, int depth);
  // Stops the reader and waits for it.
  ~FramePipe();
  FramePipe(const FramePipe&) = delete;
  FramePipe& operator=(const FramePipe&) = delete;

  // The next frame in order, in a buffer that is the caller's until it is handed back with Give;
  // empty with *error set when the frame could not be read (the reader then has stopped).
  std::vector<float> Take(std::string* error);
  // Hands a buffer (of any earlier frame, its size unchanged) back to the reader.
  void Give(std::vector<float> buffer);

 private:
  void Run();

  FrameSource* source_;
  int r0_, rows_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<float>> free_;
  std::deque<std::vector<float>> ready_;
  std::string error_;
  bool failed_ = false, stop_ = false;
  std::thread reader_;
};
