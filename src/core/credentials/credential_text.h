#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/credential_list.h"

// The text form of a credential list, as the command's --credentials file
// and the keyring's secret hold it: one pair a line, the login, a tab, the
// password (the rest of the line, tabs included). Empty lines are passed
// over; a CR before the line end is dropped.
struct CredentialText {
    std::vector<LoginPair> pairs;
    int badLine = 0; // the first line that is no pair, from 1 (no tab, no login); 0: none
};

CredentialText parseCredentialText(std::string_view text);
// Pairs that do not fit one line (fitsOneLine) must not be given.
std::string credentialText(const std::vector<LoginPair>& pairs);
