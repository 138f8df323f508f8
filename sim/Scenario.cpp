#include "Scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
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

// Finds where the value at `path` begins in the JSON text, so that a message can name the
// line of the value that is wrong. The text has already parsed, so the walk can be lax.
class Locator {
public:
    explicit Locator(const std::string& text) : text_(text) {}

    int LineOf(const Path& path) {
        pos_ = 0;
        for (const PathStep& step : path) {
            SkipSpace();
            if (!Enter(step)) break;
        }
        SkipSpace();
        return LineAt(pos_);
    }

    int LineAt(std::size_t offset) const {
        offset = std::min(offset, text_.size());
        return 1 + static_cast<int>(std::count(
                       text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    }

private:
    bool Enter(const PathStep& step) {
        if (pos_ >= text_.size()) return false;
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (text_[pos_] != '{') return false;
            ++pos_;
            while (true) {
                SkipSpace();
                if (pos_ >= text_.size() || text_[pos_] == '}') return false;
                std::string name = ReadString();
                SkipSpace();
                if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
                SkipSpace();
                if (name == *key) return true;
                SkipValue();
                SkipSpace();
                if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
            }
        }
        const std::size_t index = std::get<std::size_t>(step);
        if (text_[pos_] != '[') return false;
        ++pos_;
        for (std::size_t i = 0;; ++i) {
            SkipSpace();
            if (pos_ >= text_.size() || text_[pos_] == ']') return false;
            if (i == index) return true;
            SkipValue();
            SkipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
        }
    }

    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    std::string ReadString() {
        std::string out;
        if (pos_ >= text_.size() || text_[pos_] != '"') return out;
        ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
            out += text_[pos_++];
        }
        ++pos_;
        return out;
    }

    void SkipValue() {
        if (pos_ >= text_.size()) return;
        const char c = text_[pos_];
        if (c == '"') {
            ReadString();
            return;
        }
        if (c == '{' || c == '[') {
            int depth = 0;
            while (pos_ < text_.size()) {
                const char d = text_[pos_];
                if (d == '"') {
                    ReadString();
                    continue;
                }
                if (d == '{' || d == '[') ++depth;
                if (d == '}' || d == ']') --depth;
                ++pos_;
                if (depth == 0) return;
            }
            return;
        }
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' &&
               text_[pos_] != ']') {
            ++pos_;
        }
    }

    const std::string& text_;
    std::size_t pos_ = 0;
};

// Reads the document into a Scenario; the first problem found ends the reading.
class Reader {
public:
    Reader(const std::string& file, const std::string& text) : file_(file), locator_(text) {}

    std::optional<ScenarioError> error;

    void Fail(const Path& path, const std::string& what) {
        if (!error) error = ScenarioError{file_, locator_.LineOf(path), what};
    }

    static std::string Describe(const Path& path) {
        std::string out;
        for (const PathStep& step : path) {
            if (const auto* key = std::get_if<std::string>(&step)) {
                out += out.empty() ? *key : "." + *key;
            } else {
                out += "[" + std::to_string(std::get<std::size_t>(step)) + "]";
            }
        }
        return out.empty() ? "the document" : "\"" + out + "\"";
    }

    static Path Join(const Path& base, PathStep step) {
        Path out = base;
        out.push_back(std::move(step));
        return out;
    }

    void CheckKeys(const Json& object, const Path& path, const std::set<std::string>& allowed) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (allowed.count(it.key()) == 0) {
                Fail(Join(path, it.key()), "unknown key \"" + it.key() + "\" in " + Describe(path));
                return;
            }
        }
    }

    std::optional<double> Number(const Json& object, const Path& path, const char* key,
                                 bool required, double low, double high) {
        const auto it = object.find(key);
        const Path at = Join(path, std::string(key));
        if (it == object.end()) {
            if (required) Fail(path, Describe(path) + " needs \"" + key + "\"");
            return std::nullopt;
        }
        if (!it->is_number()) {
            Fail(at, Describe(at) + " must be a number");
            return std::nullopt;
        }
        const double value = it->get<double>();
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
            if (!value[i].is_number() || std::fabs(value[i].get<double>()) > 1e7) {
                Fail(Join(at, i), Describe(Join(at, i)) + " must be a number within 1e7");
                return std::nullopt;
            }
            out[i] = value[i].get<float>();
        }
        return out;
    }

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
            Fail(songs == doc.end() ? root : Path{std::string("songs")},
                 "\"songs\" must name the songs folder (relative to the scenario file)");
            return;
        }
        const std::filesystem::path base = std::filesystem::path(file_).parent_path();
        out.songsFolder = (base / songs->get<std::string>()).lexically_normal().string();

        const auto duration = Number(doc, root, "duration", true, 0.1, 3600.0);
        if (!duration) return;
        out.duration = *duration;
        if (const auto fps = Number(doc, root, "fps", false, 1.0, 1000.0)) {
            out.fps = static_cast<int>(*fps);
        }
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
            CheckKeys(point, p, {"at", "speed", "comment"});
            const auto t = Number(point, p, "at", true, 0.0, out.duration);
            if (!t) return;
            const auto speed = Number(point, p, "speed", true, 0.0, 10000.0);
            if (!speed) return;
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
            event.line = locator_.LineOf(p);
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
                default:
                    CheckKeys(item, p, {"at", "event", "comment"});
                    break;
            }
            if (error) return;
            out.timeline.push_back(std::move(event));
        }
        std::stable_sort(out.timeline.begin(), out.timeline.end(),
                         [](const Event& a, const Event& b) { return a.at < b.at; });
    }

    static std::string EventNames() {
        std::string out;
        for (const EventSpec& spec : kEventSpecs) {
            out += out.empty() ? spec.name : std::string(", ") + spec.name;
        }
        return out;
    }

private:
    std::string file_;
    Locator locator_;
};

}  // namespace

const char* EventName(EventKind kind) {
    for (const EventSpec& spec : kEventSpecs) {
        if (spec.kind == kind) return spec.name;
    }
    return "?";
}

ScenarioResult LoadScenario(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {std::nullopt, ScenarioError{file, 0, "cannot be read"}};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {std::nullopt, ScenarioError{file, 0, "cannot be read"}};

    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
        const Locator locator(text);
        const std::size_t byte = e.byte > 0 ? e.byte - 1 : 0;
        std::string what = e.what();
        // nlohmann's text starts with "[json.exception.parse_error.101] "; keep the rest.
        if (const auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
        return {std::nullopt, ScenarioError{file, locator.LineAt(byte), "not valid JSON: " + what}};
    }

    Scenario scenario;
    scenario.file = file;
    Reader reader(file, text);
    reader.Read(doc, scenario);
    if (reader.error) return {std::nullopt, reader.error};
    return {std::move(scenario), std::nullopt};
}

double CourseSpeedAt(const Scenario& scenario, double t) {
    const auto& course = scenario.course;
    if (course.empty()) return 0.0;
    if (t <= course.front().at) return course.front().speed;
    for (std::size_t i = 1; i < course.size(); ++i) {
        const CoursePoint& a = course[i - 1];
        const CoursePoint& b = course[i];
        if (t < b.at) {
            const double span = b.at - a.at;
            if (span <= 0.0) return b.speed;
            return a.speed + (b.speed - a.speed) * (t - a.at) / span;
        }
    }
    return course.back().speed;
}

}  // namespace sim
