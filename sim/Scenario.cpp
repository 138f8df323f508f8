/*
 * Turns a scenario's JSON text into a checked Scenario, or into one error with its file and line,
 * and works out the speed the course gives at a time. LoadScenario reads the whole file and parses
 * it once with LineNotingParse, which yields the document and a map from path text to line. Reader
 * then walks the document and, when a check fails, looks the value's path up in that map. The
 * checks share one error slot that keeps the first problem, and the reading steps test it before
 * going on. The duration has to be read before the other times, since it bounds them.
 */
#include "Scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <variant>

namespace sim {
namespace {

using Json = nlohmann::json;
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

struct EventSpec {
    const char* name;
    EventKind kind;
};
// One table serves both directions: ReadTimeline finds the kind by name, EventName the name by
// kind, and EventNames lists the names in this order for messages. A kind without an entry could
// not be written in a scenario and would print as "?".
constexpr EventSpec kEventSpecs[] = {
    {"bgm", EventKind::Bgm},
    {"loadAudioSettings", EventKind::LoadAudioSettings},
    {"resume", EventKind::Resume},
    {"silence", EventKind::Silence},
    {"enterLevel", EventKind::EnterLevel},
    {"leaveLevel", EventKind::LeaveLevel},
    {"playerAppear", EventKind::PlayerAppear},
    {"playerVanish", EventKind::PlayerVanish},
};

// Where each value of the document begins: the one parse of the text, through its event
// interface, builds the document and notes the line of every value under its path text
// ("timeline[2].at", the empty text for the document itself), the text a message names it
// by. Lines come from how far the parser has read when it reports a value.
class LineNotingParse {
public:
    // Collects the newline offsets in rising order, which the binary search in LineAt needs. Only
    // a reference to `text` is kept, so the string has to outlive this object.
    explicit LineNotingParse(const std::string& text) : text_(text), builder_(doc) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') newlines_.push_back(i);
        }
    }

    // Declared ahead of builder_, which is constructed with a reference to it and fills it while
    // Run is parsing.
    Json doc;
    std::map<std::string, int> lines;
    std::optional<Json::parse_error> error;

    // The 1-based line of the byte at `offset`.
    int LineAt(std::size_t offset) const {
        return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                                    newlines_.begin());
    }

    // How far the parser has read, counted by the iterator it reads through.
    struct Counter {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;
        const char* at;
        // A pointer, so that copies of the iterator made inside the parser still add to the one
        // count.
        std::size_t* read;
        reference operator*() const { return *at; }
        Counter& operator++() {
            ++at;
            ++*read;
            return *this;
        }
        bool operator==(const Counter& other) const { return at == other.at; }
        bool operator!=(const Counter& other) const { return at != other.at; }
    };

    // Both iterators carry the address of read_, so Note sees the current count in the middle of
    // the parse. `doc` is complete only when this returns true.
    bool Run() {
        const Counter first{text_.data(), &read_};
        const Counter last{text_.data() + text_.size(), &read_};
        return Json::sax_parse(first, last, this) && !error;
    }

    // The event interface nlohmann's sax_parse calls; each value is noted, then built.
    bool null() { return Note() && builder_.null(); }
    bool boolean(bool value) { return Note() && builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) {
        return Note() && builder_.number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return Note() && builder_.number_unsigned(value);
    }
    bool number_float(Json::number_float_t value, const std::string& text) {
        return Note() && builder_.number_float(value, text);
    }
    bool string(std::string& value) { return Note() && builder_.string(value); }
    bool binary(Json::binary_t& value) { return Note() && builder_.binary(value); }
    bool start_object(std::size_t size) {
        // Note has to run before the push: it names this object by the container around it and
        // leaves the path in current_, which then becomes the prefix for the object's own values.
        const bool noted = Note();
        containers_.push_back({current_, false, 0});
        return noted && builder_.start_object(size);
    }
    bool key(std::string& name) {
        // A key gets no line of its own. The name waits here until its value is reported and Note
        // joins it to the container's path.
        key_ = name;
        return builder_.key(name);
    }
    bool end_object() {
        // The enclosing container is on top again, so the next value is named by it; an array goes
        // on with the index it had reached.
        containers_.pop_back();
        return builder_.end_object();
    }
    bool start_array(std::size_t size) {
        const bool noted = Note();
        containers_.push_back({current_, true, 0});
        return noted && builder_.start_array(size);
    }
    bool end_array() {
        containers_.pop_back();
        return builder_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error.emplace(static_cast<const Json::parse_error&>(e));
        return false;
    }

private:
    struct Container {
        std::string path;
        bool array;
        std::size_t next;  // an array's next index
    };

    // The value just read begins on the line of the last byte read that is not white
    // space: the parser reads at most one byte past a number, and never past another token.
    bool Note() {
        // With no container open, the value is the document itself and goes under the empty path.
        if (containers_.empty()) {
            current_.clear();
        } else if (Container& in = containers_.back(); in.array) {
            // The index is used and then advanced, so the third value in "timeline" becomes
            // "timeline[2]".
            current_ = in.path + "[" + std::to_string(in.next++) + "]";
        } else {
            current_ = in.path.empty() ? key_ : in.path + "." + key_;
        }
        // For `{"at": 5` followed by a line break, the parser has read 9 bytes, the break
        // included, to learn that the number is over. Stepping back over the white space gives 8,
        // so the line noted is that of offset 7, the digit.
        std::size_t end = read_;
        while (end > 0 && std::isspace(static_cast<unsigned char>(text_[end - 1])) != 0) --end;
        lines.emplace(current_, LineAt(end > 0 ? end - 1 : 0));
        return true;
    }

    const std::string& text_;
    std::vector<std::size_t> newlines_;
    std::size_t read_ = 0;
    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    std::vector<Container> containers_;
    std::string current_;
    std::string key_;
};

// Reads the document into a Scenario; the first problem found ends the reading.
class Reader {
public:
    // The map is held by reference, so the parse that owns it has to outlive the Reader.
    Reader(const std::string& file, const std::map<std::string, int>& lines)
        : file_(file), lines_(lines) {}

    // Once set, the Scenario being filled is incomplete and must not be used.
    std::optional<kestrune::Error> error;

    // Later calls change nothing, so a check that carries on after a failure cannot replace the
    // first message.
    void Fail(const Path& path, const std::string& what) {
        if (!error) error = kestrune::Error{what, file_, LineOf(path)};
    }

    // The path as messages write it: "timeline[2].at"; empty for the document.
    static std::string PathText(const Path& path) {
        // The steps "timeline", 2, "at" give "timeline", then "timeline[2]", then
        // "timeline[2].at". The spelling has to match what LineNotingParse::Note builds, because
        // LineOf uses it as the key into that map.
        std::string out;
        for (const PathStep& step : path) {
            if (const auto* key = std::get_if<std::string>(&step)) {
                out += out.empty() ? *key : "." + *key;
            } else {
                out += "[" + std::to_string(std::get<std::size_t>(step)) + "]";
            }
        }
        return out;
    }

    static std::string Describe(const Path& path) {
        const std::string text = PathText(path);
        return text.empty() ? "the document" : "\"" + text + "\"";
    }

    // The line where the value at `path` begins, or its nearest enclosing value's.
    int LineOf(Path path) const {
        // Works on its own copy of the path, dropping the last step after each miss:
        // "course[3].speed", then "course[3]", then "course", then the empty path of the document.
        for (;; path.pop_back()) {
            if (const auto it = lines_.find(PathText(path)); it != lines_.end()) return it->second;
            if (path.empty()) return 1;
        }
    }

    static Path Join(const Path& base, PathStep step) {
        Path out = base;
        out.push_back(std::move(step));
        return out;
    }

    // Without this check a misspelt optional key such as "worldat" would go unnoticed and leave
    // the default in place. The lists passed in all hold "comment", which is accepted and not
    // read.
    void CheckKeys(const Json& object, const Path& path, const std::set<std::string>& allowed) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (allowed.count(it.key()) == 0) {
                Fail(Join(path, it.key()), "unknown key \"" + it.key() + "\" in " + Describe(path));
                return;
            }
        }
    }

    // An empty result has two meanings: an optional key that is absent, or a failure already
    // reported through Fail. Callers reading an optional key have to look at `error` to tell them
    // apart.
    std::optional<double> Number(const Json& object, const Path& path, const char* key,
                                 bool required, double low, double high) {
        const auto it = object.find(key);
        const Path at = Join(path, std::string(key));
        if (it == object.end()) {
            // A missing value has no line, so the error points at the object that lacks it.
            if (required) Fail(path, Describe(path) + " needs \"" + key + "\"");
            return std::nullopt;
        }
        if (!it->is_number()) {
            Fail(at, Describe(at) + " must be a number");
            return std::nullopt;
        }
        const double value = it->get<double>();
        // Both limits are themselves allowed.
        if (!std::isfinite(value) || value < low || value > high) {
            std::ostringstream what;
            what << Describe(at) << " is " << value << "; it must lie in [" << low << ", " << high
                 << "]";
            Fail(at, what.str());
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::array<int, 2>> Levels(const Json& value, const Path& at) {
        if (!value.is_array() || value.size() != 2) {
            Fail(at, Describe(at) + " must be two levels [offset 0, offset 2]");
            return std::nullopt;
        }
        std::array<int, 2> out{};
        for (std::size_t i = 0; i < 2; ++i) {
            // The type is tested first, since get on a value that is not a number would throw. A
            // number written as 100.0 is refused, because JSON numbers with a fraction part are
            // stored as floating point.
            if (!value[i].is_number_integer() || value[i].get<std::int64_t>() < -128 ||
                value[i].get<std::int64_t>() > 127) {
                Fail(Join(at, i), Describe(Join(at, i)) +
                                      " must be a whole number from -128 to 127 (100 is full)");
                return std::nullopt;
            }
            out[i] = value[i].get<int>();
        }
        return out;
    }

    std::optional<std::array<float, 3>> Position(const Json& value, const Path& at) {
        if (!value.is_array() || value.size() != 3) {
            Fail(at, Describe(at) + " must be a position [x, y, z]");
            return std::nullopt;
        }
        std::array<float, 3> out{};
        for (std::size_t i = 0; i < 3; ++i) {
            // The limit is tested on the double, before the value is narrowed to float; 1e7 and
            // -1e7 themselves pass.
            if (!value[i].is_number() || std::fabs(value[i].get<double>()) > 1e7) {
                Fail(Join(at, i), Describe(Join(at, i)) + " must be a number within 1e7");
                return std::nullopt;
            }
            out[i] = value[i].get<float>();
        }
        return out;
    }

    // Stops at the first failure and leaves `out` partly filled, which the caller learns from
    // `error`. Optional keys that are absent keep the defaults Scenario was built with.
    void Read(const Json& doc, Scenario& out) {
        const Path root;
        if (!doc.is_object()) {
            Fail(root, "the document must be a JSON object");
            return;
        }
        CheckKeys(doc, root,
                  {"songs", "duration", "fps", "worldAt", "audioSettings", "start", "course",
                   "timeline", "comment"});
        if (error) return;

        const auto songs = doc.find("songs");
        if (songs == doc.end() || !songs->is_string() || songs->get<std::string>().empty()) {
            // An absent key is reported at the document, a bad value at its own line.
            Fail(songs == doc.end() ? root : Path{std::string("songs")},
                 "\"songs\" must name the songs folder (relative to the scenario file)");
            return;
        }
        const std::filesystem::path base = std::filesystem::path(file_).parent_path();
        // For the file "runs/a.json" and songs "../songs" this gives "songs". An absolute songs
        // path replaces the base altogether. The work is done on the text alone, so a folder that
        // does not exist is not noticed here.
        out.songsFolder = (base / songs->get<std::string>()).lexically_normal().string();

        const auto duration = Number(doc, root, "duration", true, 0.1, 3600.0);
        if (!duration) return;
        out.duration = *duration;
        if (const auto fps = Number(doc, root, "fps", false, 1.0, 1000.0)) {
            // The fraction is cut off, so 59.94 becomes 59; the lower limit of 1 keeps the result
            // from being 0.
            out.fps = static_cast<int>(*fps);
        }
        // Needed because an absent fps and a bad one both come back empty from Number.
        if (error) return;
        if (const auto worldAt = Number(doc, root, "worldAt", false, 0.0, out.duration)) {
            out.worldAt = *worldAt;
        }
        if (error) return;
        if (const auto it = doc.find("audioSettings"); it != doc.end()) {
            const auto levels = Levels(*it, {std::string("audioSettings")});
            if (!levels) return;
            out.levels = *levels;
        }
        if (const auto it = doc.find("start"); it != doc.end()) {
            const auto start = Position(*it, {std::string("start")});
            if (!start) return;
            out.start = *start;
        }
        ReadCourse(doc, out);
        if (error) return;
        ReadTimeline(doc, out);
    }

    void ReadCourse(const Json& doc, Scenario& out) {
        const Path at{std::string("course")};
        const auto it = doc.find("course");
        // At least one point is required, so a loaded scenario always has a speed to give.
        if (it == doc.end() || !it->is_array() || it->empty()) {
            Fail(it == doc.end() ? Path{} : at,
                 "\"course\" must be a non-empty list of {\"at\": seconds, \"speed\": units/s}");
            return;
        }
        for (std::size_t i = 0; i < it->size(); ++i) {
            const Json& point = (*it)[i];
            const Path p = Join(at, i);
            if (!point.is_object()) {
                Fail(p, Describe(p) + " must be an object {\"at\": ..., \"speed\": ...}");
                return;
            }
            // A failure here does not end the loop at once; it stays the first error, and Read
            // tests for it when ReadCourse returns.
            CheckKeys(point, p, {"at", "speed", "comment"});
            const auto t = Number(point, p, "at", true, 0.0, out.duration);
            if (!t) return;
            const auto speed = Number(point, p, "speed", true, 0.0, 10000.0);
            if (!speed) return;
            // Only a step back in time is refused. Two points at the same time are allowed and
            // make the speed jump, as with 10 at 5 s followed by 40 at 5 s.
            if (!out.course.empty() && *t < out.course.back().at) {
                Fail(Join(p, std::string("at")),
                     Describe(p) +
                         " comes before the point ahead of it; course points must "
                         "be in time order");
                return;
            }
            out.course.push_back({*t, *speed});
        }
    }

    void ReadTimeline(const Json& doc, Scenario& out) {
        const Path at{std::string("timeline")};
        const auto it = doc.find("timeline");
        // The timeline may be left out, and the scenario then has no events.
        if (it == doc.end()) return;
        if (!it->is_array()) {
            Fail(at, "\"timeline\" must be a list of events");
            return;
        }
        for (std::size_t i = 0; i < it->size(); ++i) {
            const Json& item = (*it)[i];
            const Path p = Join(at, i);
            if (!item.is_object()) {
                Fail(p, Describe(p) + " must be an object {\"at\": ..., \"event\": ...}");
                return;
            }
            Event event;
            // Taken while `i` is still the event's place in the file; the sort at the end may move
            // it.
            event.line = LineOf(p);
            const auto t = Number(item, p, "at", true, 0.0, out.duration);
            if (!t) return;
            event.at = *t;
            const auto name = item.find("event");
            if (name == item.end() || !name->is_string()) {
                Fail(p, Describe(p) + " needs \"event\", one of: " + EventNames());
                return;
            }
            const EventSpec* spec = nullptr;
            for (const EventSpec& candidate : kEventSpecs) {
                if (name->get<std::string>() == candidate.name) spec = &candidate;
            }
            if (spec == nullptr) {
                Fail(Join(p, std::string("event")),
                     "unknown event \"" + name->get<std::string>() + "\"; known: " + EventNames());
                return;
            }
            event.kind = spec->kind;
            // Each kind accepts its own keys, so a "cue" on a resume event is an error and not
            // silently dropped.
            switch (event.kind) {
                case EventKind::Bgm: {
                    CheckKeys(item, p, {"at", "event", "cue", "comment"});
                    const auto cue = item.find("cue");
                    if (cue == item.end() || !cue->is_string()) {
                        Fail(p, Describe(p) + " (bgm) needs \"cue\", a string");
                        return;
                    }
                    event.cue = cue->get<std::string>();
                    if (event.cue.find('\0') != std::string::npos) {
                        Fail(Join(p, std::string("cue")), "a cue name cannot hold a NUL byte");
                        return;
                    }
                    break;
                }
                case EventKind::LoadAudioSettings: {
                    CheckKeys(item, p, {"at", "event", "levels", "holder", "comment"});
                    if (const auto levels = item.find("levels"); levels != item.end()) {
                        // Empty levels in the event mean that none were given. A failed read is
                        // empty as well, so it has to return here or it would pass for that case.
                        event.levels = Levels(*levels, Join(p, std::string("levels")));
                        if (!event.levels) return;
                    }
                    if (const auto holder = Number(item, p, "holder", false, 0.0, 1.0)) {
                        event.holder = static_cast<int>(*holder);
                    }
                    break;
                }
                case EventKind::EnterLevel:
                case EventKind::PlayerAppear: {
                    CheckKeys(item, p, {"at", "event", "spawn", "comment"});
                    if (const auto spawn = item.find("spawn"); spawn != item.end()) {
                        event.spawn = Position(*spawn, Join(p, std::string("spawn")));
                        if (!event.spawn) return;
                    }
                    break;
                }
                // These kinds take no values beyond the time. A kind added to the table without a
                // case of its own lands here too and has its extra keys refused.
                default:
                    CheckKeys(item, p, {"at", "event", "comment"});
                    break;
            }
            // Catches what the switch lets through: an unknown key in any of the cases, or a bad
            // holder.
            if (error) return;
            out.timeline.push_back(std::move(event));
        }
        // A stable sort keeps file order among equal times: events at 3, 1 and 3 s come out as the
        // second, the first, the third.
        std::stable_sort(out.timeline.begin(), out.timeline.end(),
                         [](const Event& a, const Event& b) { return a.at < b.at; });
    }

    // Built from the table, so the messages follow when an event is added.
    static std::string EventNames() {
        std::string out;
        for (const EventSpec& spec : kEventSpecs) {
            out += out.empty() ? spec.name : std::string(", ") + spec.name;
        }
        return out;
    }

private:
    std::string file_;
    const std::map<std::string, int>& lines_;
};

}  // namespace

const char* EventName(EventKind kind) {
    for (const EventSpec& spec : kEventSpecs) {
        if (spec.kind == kind) return spec.name;
    }
    return "?";
}

// Reading, parsing and checking each return their own error, so a Scenario is handed out only
// after all three have succeeded.
kestrune::Expected<Scenario> LoadScenario(const std::string& file) {
    // Binary mode keeps the bytes as they stand in the file, so the parser's offsets refer to the
    // file itself.
    std::ifstream in(file, std::ios::binary);
    if (!in) return kestrune::Failed("cannot be read", file);
    // The extra parentheses around the first argument are needed; without them the line would
    // declare a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return kestrune::Failed("cannot be read", file);

    LineNotingParse parse(text);
    if (!parse.Run()) {
        const Json::parse_error& e = *parse.error;
        // The library counts bytes from 1 and LineAt from 0. The test keeps a count of 0 from
        // wrapping round to a huge offset.
        const std::size_t byte = e.byte > 0 ? e.byte - 1 : 0;
        std::string what = e.what();
        // nlohmann's text starts with "[json.exception.parse_error.101] "; keep the rest.
        if (const auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
        return kestrune::Failed("not valid JSON: " + what, file, parse.LineAt(byte));
    }

    Scenario scenario;
    scenario.file = file;
    // Reader refers to the map inside `parse`, which lives until the end of this function.
    Reader reader(file, parse.lines);
    reader.Read(parse.doc, scenario);
    if (reader.error) return kestrune::Unexpected<kestrune::Error>(*reader.error);
    return scenario;
}

// Interpolates between the two points around `t` and holds the end speeds outside them. From 10 at
// 0 s to 30 at 4 s, the speed at 1 s is 10 + 20 * 1 / 4 = 15.
double CourseSpeedAt(const Scenario& scenario, double t) {
    const auto& course = scenario.course;
    if (course.empty()) return 0.0;
    if (t <= course.front().at) return course.front().speed;
    for (std::size_t i = 1; i < course.size(); ++i) {
        const CoursePoint& a = course[i - 1];
        const CoursePoint& b = course[i];
        // A strict test, so at a jump the later point wins: with 10 at 0 s, 10 at 5 s and 40 at 5
        // s, `t` = 5 passes both pairs and gets 40.
        if (t < b.at) {
            const double span = b.at - a.at;
            // Points in time order give a positive span here, because `t` is not before `a`; the
            // test guards the division for a course built in another order.
            if (span <= 0.0) return b.speed;
            return a.speed + (b.speed - a.speed) * (t - a.at) / span;
        }
    }
    return course.back().speed;
}

}  // namespace sim
