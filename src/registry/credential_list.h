#pragma once

#include <string>
#include <vector>

// One login and its password.
struct LoginPair {
    std::string login;
    std::string password;
    bool operator==(const LoginPair& other) const {
        return login == other.login && password == other.password;
    }
    bool operator!=(const LoginPair& other) const { return !(*this == other); }
};

// Whether the pair can be kept in the list's text form (one pair a line,
// the login, a tab, the password): a login without a tab, no line break in
// either.
bool fitsOneLine(const LoginPair& pair);

// The ordered list of pairs that a batch tries, in order, on a camera that
// refuses its row's own (the window's "Список паролей", the command's
// --credentials). Numbered from 1 where the operator sees them. Empty until
// the program sets it. Any thread.
void setCredentialList(std::vector<LoginPair> list);
std::vector<LoginPair> credentialList();
