#pragma once

// The reader behind parseJsonInput, for the two files that define it, one
// value type each, and nothing else. Everything here has internal linkage,
// a copy in each file: the compiler then knows every use of the library's
// reader as instantiated for this builder and inlines it. With external
// linkage, or with both value types in one file (a file may grow only so
// much by inlining), it stops early, and reading a camera's object took a
// fifth to a third longer (bench_json's camera line).

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_input.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Builds a value from the reader's events as the library's own builder
// does, counting as it goes how deep each container lies and how many items
// it holds, so that building stops at the first one beyond the limits.
template <class J>
class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit Builder(J& root)
        : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(std::move(value)); }

    bool start_object(std::size_t) {
        open(J::object());
        return true;
    }

    bool key(string_t& name) {
        slot_ = &member(open_.back(), name);
        return true;
    }

    bool end_object() {
        open_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        open(J::array());
        return true;
    }

    bool end_array() {
        open_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;
    static_assert(kOrdered || std::is_same_v<J, nlohmann::json>);
    static constexpr std::size_t kIndexFrom = 16;

    struct Open {
        J* value;
        std::size_t items;                                     // members or elements read so far
        std::map<std::string, std::size_t, std::less<>> index; // an ordered object's, once large
    };

    template <class V>
    bool put(V&& value) {
        place(J(std::forward<V>(value)));
        return true;
    }

    void open(J container) {
        if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth))
            throw JsonTooDeep();
        J* placed = place(std::move(container));
        open_.push_back({placed, 0, {}});
    }

    // Only the innermost open container grows, so the pointers to the outer
    // ones stay valid while their vectors wait.
    J* place(J value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Open& parent = open_.back();
        if (++parent.items > kMaxJsonItems)
            throw JsonTooWide();
        if (parent.value->is_array()) {
            auto& elements = *parent.value->template get_ptr<typename J::array_t*>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    // The member `name` of the open object: the one read before under that
    // name, else a new one at the end.
    J& member(Open& object, string_t& name) {
        auto& map = *object.value->template get_ptr<typename J::object_t*>();
        if constexpr (!kOrdered) {
            // A std::map finds a key in a logarithm by itself.
            return map[std::move(name)];
        } else {
            // The ordered map is a vector of its members underneath; members
            // are appended there directly, past the map's own linear search.
            using MemberList = std::vector<std::pair<const std::string, J>>;
            MemberList& members = map;
            // Small objects, the usual case, are searched as the library
            // does; past that an index keeps each key's cost to a logarithm.
            // A sorted index, not a hash: key texts come from the sender,
            // who could choose ones that collide.
            if (object.index.empty() && members.size() >= kIndexFrom) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    object.index.emplace(members[i].first, i);
            }
            if (object.index.empty()) {
                for (auto& m : members) {
                    if (m.first == name)
                        return m.second;
                }
            } else if (const auto found = object.index.find(name); found != object.index.end()) {
                return members[found->second].second;
            } else {
                object.index.emplace(name, members.size());
            }
            members.emplace_back(std::move(name), nullptr);
            return members.back().second;
        }
    }

    J& root_;
    std::vector<Open> open_;
    J* slot_ = nullptr; // the member whose value comes next
};

template <class J>
J readOutsideJson(std::string_view text) {
    using Error = typename J::parse_error;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw Error::create(101, nul + 1, "syntax error: NUL byte in the text", nullptr);
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        throw Error::create(101, 1, "syntax error: byte-order mark before the text", nullptr);
    J value;
    Builder<J> builder(value);
    J::sax_parse(text.begin(), text.end(), &builder);
    return value;
}

} // namespace
