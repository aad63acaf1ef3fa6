#pragma once

#include <thread>

class Form;

// The end of a run, after the event loop has returned: clears `running`,
// waits for the worker (it finishes the batch in progress first), for a
// running discovery task of `window`, and for running upload threads.
void finishRun(std::thread& worker, Form& window);
