#include "batch_worker.h"

#include <chrono>
#include <thread>

#include "app_state.h"
#include "form.h"

void runBatch(const std::string& path) {
    (void)path;
    emit form->redrawTable();
    emit form->barUpdated(0, "Опрос");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // TODO(batch): open one camera link per selected entry, poll, then upload
    // `path`. Until camera links exist no link is opened, which is the
    // batch's "nothing to poll" path.
    emit form->setLock(false);
}
