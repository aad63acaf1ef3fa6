#include "shutdown.h"

#include "app_state.h"
#include "form.h"
#include "upload_threads.h"

void finishRun(std::thread& worker, Form& window) {
    running.store(false);
    if (worker.joinable())
        worker.join();
    window.waitForDiscovery();
    waitForUploadThreads();
}
