/*
 * Parses JSON text through nlohmann's SAX interface while enforcing size, nesting and
 * duplicate-name rules, then reads string members with located error texts. parse_json_strict
 * checks the raw bytes first (size, byte-order mark, NUL) and only then runs the parser.
 * StrictBuilder's events build the tree, and its error field carries the first refusal. In mark
 * mode a repeated name leaves a discarded value, which json_find_member turns into a "duplicate
 * field" error for every reader.
 */
#include "common/json_strict.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace mx {
namespace {

// Builds the document from the parser's events (the parser itself keeps no call stack per
// level). A member name seen twice in one object leaves a discarded value under that name.
class StrictBuilder : public nlohmann::json_sax<json> {
  public:
    StrictBuilder(json& root, std::size_t max_depth, Duplicates duplicates)
        : root_(root), max_depth_(max_depth), duplicates_(duplicates) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    // try_emplace keeps the first entry when a name repeats. In mark mode slot_ then points at
    // that entry, so the new value overwrites it and is marked afterwards; a third repeat is
    // marked the same way.
    bool key(string_t& k) override {
        auto& members = *open_.back().node->get_ptr<json::object_t*>();
        auto [it, inserted] = members.try_emplace(std::move(k));
        if (!inserted && duplicates_ == Duplicates::refuse) {
            error = fmt::format("duplicate field `{}`", it->first);
            return false;
        }
        slot_ = &it->second;
        repeated_ = !inserted;
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at ..."; keep the tail.
        if (auto p = error.find("] "); p != std::string::npos) error = error.substr(p + 2);
        return false;
    }

    std::string error;

  private:
    // An open container and whether its name repeated. The mark is applied only when the container
    // ends.
    struct Open {
        json* node;
        bool repeated;
    };

    // Puts a value where the parser stands; `repeated` tells whether its name was seen before.
    json* place(json&& v, bool& repeated) {
        repeated = false;
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *open_.back().node;
        if (parent.is_array()) {
            // The pointer returned stays valid while the container is open. Only the innermost
            // open container receives elements, so a parent array does not grow until its child
            // closes, and map entries never move.
            auto& items = *parent.get_ptr<json::array_t*>();
            items.push_back(std::move(v));
            return &items.back();
        }
        // An object's value goes into the slot chosen by the preceding key(). repeated_ is
        // consumed here so that it applies to that one value only.
        repeated = repeated_;
        repeated_ = false;
        *slot_ = std::move(v);
        return slot_;
    }
    static void mark_repeated(json& v) { v = json(json::value_t::discarded); }
    bool put(json&& v) {
        bool repeated = false;
        json* at = place(std::move(v), repeated);
        if (repeated) mark_repeated(*at);
        return true;
    }
    bool open(json&& v) {
        // With max_depth 128, 128 containers may be open at once and the 129th is refused. With 1,
        // "[]" passes and "[[]]" fails.
        if (open_.size() >= max_depth_) {
            error = fmt::format("JSON nested deeper than {} levels", max_depth_);
            return false;
        }
        bool repeated = false;
        json* at = place(std::move(v), repeated);
        open_.push_back({at, repeated});
        return true;
    }
    bool close() {
        Open done = open_.back();
        open_.pop_back();
        // A repeated container is marked only now, after its children were placed in it. Marking
        // it at open would leave its children no array or object to go into.
        if (done.repeated) mark_repeated(*done.node);
        return true;
    }

    json& root_;
    std::size_t max_depth_;
    Duplicates duplicates_;
    std::vector<Open> open_;
    json* slot_ = nullptr;
    bool repeated_ = false;
};

std::string position_of(std::string_view text, std::size_t pos) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < pos; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return fmt::format("line {}, column {}", line, pos - line_start + 1);
}

// Every type not listed, integers and floats among them, is reported as a number.
const char* type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::string:
            return "a string";
        case json::value_t::array:
            return "a sequence";
        case json::value_t::object:
            return "a map";
        default:
            return "a number";
    }
}

}  // namespace

Result<json> parse_json_strict(std::string_view text, const JsonLimits& limits,
                               Duplicates duplicates) {
    // The size is checked before any byte is scanned.
    if (text.size() > limits.max_bytes)
        return err(fmt::format("JSON text of {} bytes is larger than the limit of {} bytes",
                               text.size(), limits.max_bytes));
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return err("expected value at line 1 column 1");
    // The parser takes a NUL byte for the end of the input; JSON allows none anywhere.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return err(fmt::format("syntax error at {}: unexpected NUL byte", position_of(text, nul)));
    json out;
    StrictBuilder builder(out, limits.max_depth, duplicates);
    // With strict set, any text after the one value is an error. Comments are not ignored, so they
    // are a syntax error too.
    bool ok = json::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::detail::input_format_t::json, true, false);
    if (!ok) return err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return out;
}

// A missing member is a success holding a null pointer, so callers can tell missing from
// duplicate.
Result<const json*> json_find_member(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return static_cast<const json*>(nullptr);
    if (it->is_discarded()) return err(fmt::format("duplicate field `{}`", name));
    return &*it;
}

Result<std::string> json_required_string(const json& obj, const char* name) {
    if (!obj.is_object())
        return err(fmt::format("invalid type: {}, expected a map", type_name(obj)));
    MX_TRY_ASSIGN(const json* v, json_find_member(obj, name));
    if (!v) return err(fmt::format("missing field `{}`", name));
    if (!v->is_string())
        return err(
            fmt::format("invalid type: {}, expected a string for `{}`", type_name(*v), name));
    return v->get<std::string>();
}

Result<std::optional<std::string>> json_optional_string(const json& obj, const char* name) {
    if (!obj.is_object())
        return err(fmt::format("invalid type: {}, expected a map", type_name(obj)));
    MX_TRY_ASSIGN(const json* v, json_find_member(obj, name));
    // Null counts as absent, but a duplicate still fails because json_find_member runs first.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string())
        return err(
            fmt::format("invalid type: {}, expected a string for `{}`", type_name(*v), name));
    return std::optional<std::string>(v->get<std::string>());
}

}  // namespace mx
