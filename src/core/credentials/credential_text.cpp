/*
 * Turns credential text into login and password pairs and back again. Parsing goes line by line,
 * and one bad line voids the whole result, so a caller never gets half a list.
 */
#include "core/credentials/credential_text.h"

CredentialText parseCredentialText(std::string_view text) {
    CredentialText result;
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) {
            result.pairs.clear();
            result.badLine = number;
            return result;
        }
        result.pairs.push_back(
            {std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
    return result;
}

std::string credentialText(const std::vector<LoginPair>& pairs) {
    std::string text;
    for (const LoginPair& pair : pairs)
        text += pair.login + '\t' + pair.password + '\n';
    return text;
}
