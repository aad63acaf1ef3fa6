#include "base/json_input.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

JsonShape jsonShape(std::string_view text, int maxDepth, std::size_t maxItems) {
    // Separators seen in each open container: n commas are n + 1 items in
    // valid JSON. Only levels up to maxDepth are ever open.
    std::vector<std::size_t> commas(static_cast<std::size_t>(std::max(maxDepth, 0)) + 1, 0);
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return JsonShape::TooDeep;
            commas[static_cast<std::size_t>(depth)] = 0;
            break;
        case ']':
        case '}':
            // A closer with nothing open is invalid JSON, which the reader
            // refuses right there; what follows it is never read.
            if (depth == 0)
                return JsonShape::Within;
            --depth;
            break;
        case ',':
            // Commas outside any container (not JSON anyway) are the reader's.
            if (depth > 0 && ++commas[static_cast<std::size_t>(depth)] >= maxItems)
                return JsonShape::TooWide;
            break;
        default:
            break;
        }
    }
    return JsonShape::Within;
}

bool nestingWithin(std::string_view text, int maxDepth) {
    return jsonShape(text, maxDepth, static_cast<std::size_t>(-1)) != JsonShape::TooDeep;
}

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

JsonTooWide::JsonTooWide()
    : std::runtime_error("more than " + std::to_string(kMaxJsonItems) +
                         " members or elements in one object or array") {}

void checkJsonShape(std::string_view text) {
    switch (jsonShape(text)) {
    case JsonShape::TooDeep:
        throw JsonTooDeep();
    case JsonShape::TooWide:
        throw JsonTooWide();
    case JsonShape::Within:
        break;
    }
}

namespace {

using Ordered = nlohmann::ordered_json;
// The ordered map is a vector of its members underneath; members are
// appended there directly, past the map's own linear search.
using MemberList = std::vector<std::pair<const std::string, Ordered>>;

// Builds an ordered value from the reader's events, as the library's own
// builder does, except for how a key finds its member.
class OrderedBuilder {
public:
    using number_integer_t = Ordered::number_integer_t;
    using number_unsigned_t = Ordered::number_unsigned_t;
    using number_float_t = Ordered::number_float_t;
    using string_t = Ordered::string_t;
    using binary_t = Ordered::binary_t;

    explicit OrderedBuilder(Ordered& root)
        : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(std::move(value)); }

    bool start_object(std::size_t) {
        Ordered* object = place(Ordered::object());
        open_.push_back({object, {}});
        return true;
    }

    bool key(string_t& name) {
        Open& top = open_.back();
        auto& members = static_cast<MemberList&>(*top.value->get_ptr<Ordered::object_t*>());
        // Small objects, the usual case, are searched as the library does;
        // past that an index keeps each key's cost to a logarithm. A sorted
        // index, not a hash: key texts come from the sender, who could
        // choose ones that collide.
        if (top.index.empty() && members.size() >= kIndexFrom) {
            for (std::size_t i = 0; i < members.size(); ++i)
                top.index.emplace(members[i].first, i);
        }
        if (top.index.empty()) {
            for (auto& member : members) {
                if (member.first == name) {
                    slot_ = &member.second;
                    return true;
                }
            }
        } else if (const auto found = top.index.find(name); found != top.index.end()) {
            slot_ = &members[found->second].second;
            return true;
        } else {
            top.index.emplace(name, members.size());
        }
        members.emplace_back(std::move(name), nullptr);
        slot_ = &members.back().second;
        return true;
    }

    bool end_object() {
        open_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        Ordered* array = place(Ordered::array());
        open_.push_back({array, {}});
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
    static constexpr std::size_t kIndexFrom = 16;

    struct Open {
        Ordered* value;
        std::map<std::string, std::size_t, std::less<>> index; // key to place, once large
    };

    template <class V>
    bool put(V&& value) {
        place(Ordered(std::forward<V>(value)));
        return true;
    }

    // Only the innermost open container grows, so the pointers to the outer
    // ones stay valid while their vectors wait.
    Ordered* place(Ordered value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Ordered& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = *parent.get_ptr<Ordered::array_t*>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    Ordered& root_;
    std::vector<Open> open_;
    Ordered* slot_ = nullptr; // the member whose value comes next
};

} // namespace

template <>
nlohmann::ordered_json parseJsonInput<nlohmann::ordered_json>(std::string_view text) {
    checkJsonShape(text);
    Ordered value;
    OrderedBuilder builder(value);
    Ordered::sax_parse(text.begin(), text.end(), &builder);
    return value;
}
