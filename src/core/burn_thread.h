#pragma once

#include <functional>
#include <string>

// The worker's outer loop: while `running`, takes a request within about
// 0.1 s of needBurn being raised and runs one batch with the path that came
// with it. Requests raised while a batch runs give one further batch. A
// restore request (needRestore) runs `restore` the same way.
void burnLoop(const std::function<void(const std::string& path)>& batch,
              const std::function<void()>& restore = {});

// burnLoop with the real batch; the body of the worker thread.
void burnThread();
