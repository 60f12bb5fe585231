/*
 * A background thread reads the same rows of every frame of a source, in order and ahead of the
 * consumer, through a fixed set of buffers. Run takes a buffer from free_, fills it and queues it
 * on ready_; Take hands the oldest one out and Give returns it to free_. One mutex guards both
 * lists and the stop and failure flags.
 */
#include "frame_pipe.h"

#include <algorithm>
#include <utility>

#include "large_buffer.h"

FramePipe::FramePipe(FrameSource* source, int r0, int rows, int depth)
    : source_(source), r0_(r0), rows_(rows) {
  const std::size_t floats = static_cast<std::size_t>(rows) * static_cast<std::size_t>(source->width());
  for (int b = 0; b < std::max(2, depth); ++b) free_.push_back(LargeVector<float>(floats));
  reader_ = std::thread([this] { Run(); });
}

FramePipe::~FramePipe() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

void FramePipe::Run() {
  for (long k = 0; k < source_->frames(); ++k) {
    std::vector<float> buffer;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A consumer that keeps its buffers stalls the reading here until Give brings one back.
      changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
      if (stop_) return;
      buffer = std::move(free_.back());
      free_.pop_back();
    }
    std::string error;
    // The read runs without the lock, so Take and Give are not held up by slow input.
    const bool ok = source_->Read(k, r0_, rows_, buffer.data(), &error);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ok) {
        ready_.push_back(std::move(buffer));
      } else {
        error_ = std::move(error);
        failed_ = true;
      }
    }
    changed_.notify_all();
    if (!ok) return;
  }
}

std::vector<float> FramePipe::Take(std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Frames read before a failure are still given out in order.
  changed_.wait(lock, [this] { return !ready_.empty() || failed_; });
  if (ready_.empty()) {
    *error = error_;
    return {};
  }
  std::vector<float> frame = std::move(ready_.front());
  ready_.pop_front();
  return frame;
}

void FramePipe::Give(std::vector<float> buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(buffer));
  }
  changed_.notify_all();
}
