/*
 * Turns the JSON body of a poll into topic and payload pairs. The parse comes first, then the
 * array is walked and each element goes through one helper that checks its members and decodes its
 * payload. The first fault ends the walk, and its reason travels back through the shared error
 * string, which success leaves untouched.
 */
#include "bridge/poll_answer.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/json_input.h"
#include "bridge/base64.h"

namespace {

bool readMessage(const nlohmann::json& m, BridgeMessage& out, std::string& error) {
    if (!m.is_object()) {
        error = "message is not an object";
        return false;
    }
    const auto topic = m.find("topic");
    const auto payload = m.find("payload");
    const auto raw = m.find("raw");
    if (topic == m.end() || payload == m.end() || raw == m.end()) {
        error = "message without topic, payload or raw";
        return false;
    }
    // Types are checked before any get, since get throws on a mismatch and the try in
    // parsePollAnswer covers only the parsing.
    if (!topic->is_string() || !payload->is_string() || !raw->is_boolean()) {
        error = "message member of the wrong type";
        return false;
    }
    out.first = topic->get<std::string>();
    if (raw->get<bool>()) {
        out.second = payload->get<std::string>();
        return true;
    }
    // With raw false the payload is Base64: "aGk=" becomes the two bytes "hi".
    auto bytes = base64Decode(payload->get_ref<const std::string&>());
    if (!bytes) {
        error = "message payload is not valid Base64";
        return false;
    }
    out.second = std::move(*bytes);
    return true;
}

} // namespace

bool parsePollAnswer(const std::string& body, std::vector<BridgeMessage>& messages,
                     std::string& error) {
    messages.clear();
    nlohmann::json answer;
    try {
        answer = parseJsonInput<nlohmann::json>(body);
    } catch (const std::exception& e) {
        error = std::string("answer is not JSON: ") + e.what();
        return false;
    }
    if (!answer.is_object()) {
        error = "answer is not a JSON object";
        return false;
    }
    const auto list = answer.find("messages");
    // An object without the member counts as success with no messages.
    if (list == answer.end())
        return true;
    if (!list->is_array()) {
        error = "\"messages\" is not an array";
        return false;
    }
    // Filled on the side and moved out only after the last element passes.
    std::vector<BridgeMessage> read;
    read.reserve(list->size());
    for (const auto& m : *list) {
        BridgeMessage one;
        if (!readMessage(m, one, error))
            return false;
        read.push_back(std::move(one));
    }
    messages = std::move(read);
    return true;
}
