#include "registry/credential_list.h"

#include "base/shared_value.h"

namespace {

SharedValue<std::vector<LoginPair>>& shared() {
    static SharedValue<std::vector<LoginPair>> list;
    return list;
}

} // namespace

bool fitsOneLine(const LoginPair& pair) {
    auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    return !pair.login.empty() && pair.login.find('\t') == std::string::npos &&
           !breaks(pair.login) && !breaks(pair.password);
}

void setCredentialList(std::vector<LoginPair> list) {
    shared().set(std::move(list));
}

std::vector<LoginPair> credentialList() {
    return shared().get();
}
