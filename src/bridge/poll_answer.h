#pragma once

#include <string>
#include <utility>
#include <vector>

// One received message: topic and payload bytes.
using BridgeMessage = std::pair<std::string, std::string>;

// Reads the body of a poll answered 200. Returns false with a one-line reason
// in `error` when the body is not a JSON object, "messages" is not an array,
// a message lacks "topic", "payload" or "raw" (or has the wrong type), or a
// payload that claims Base64 is not valid Base64. A failed answer yields no
// messages at all, also none of those read before the faulty one.
bool parsePollAnswer(const std::string& body, std::vector<BridgeMessage>& messages,
                     std::string& error);
