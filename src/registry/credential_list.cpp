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

bool fitsOneLine(const LoginPair& pair) {
    auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    return !pair.login.empty() && pair.login.find('\t') == std::string::npos &&
           !breaks(pair.login) && !breaks(pair.password);
}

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
