#include "registry/credential_list.h"

#include <mutex>

namespace {

struct SharedList {
    std::mutex mutex;
    std::vector<LoginPair> pairs;
};

SharedList& shared() {
    static SharedList list;
    return list;
}

} // namespace

void setCredentialList(std::vector<LoginPair> list) {
    SharedList& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pairs.swap(list);
}

std::vector<LoginPair> credentialList() {
    SharedList& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pairs;
}
