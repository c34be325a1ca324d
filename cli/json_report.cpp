// SPDX-License-Identifier: MIT
// The report for scripts: a JSON object a line on standard output, each
// flushed as it is made so that a script reads every tape as it is decided.
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/tpdecode.h"

namespace {

using Json = nlohmann::ordered_json;

int g_failure = 0;  // errno of the first line that did not get to standard output whole

bool Lost(const FoundTape& tape, std::uint32_t offset)
{
    if (offset >= tape.Image.size())
        return true;
    for (const DamagedSpan& span : tape.Damage)
        if (offset >= span.FirstOffset && offset <= span.LastOffset)
            return true;
    return false;
}

// Two hex digits a byte, "??" for one that did not decode clean.
std::string HeaderHex(const FoundTape& tape)
{
    std::string hex;
    for (std::uint32_t offset = HeaderImageOffset; offset < HeaderImageOffset + HeaderFieldSize; ++offset) {
        char digits[3] = "??";
        if (!Lost(tape, offset))
            std::snprintf(digits, sizeof digits, "%02x", tape.Image[offset]);
        hex += digits;
    }
    return hex;
}

// Names are the system's bytes, and not always UTF-8: a byte that is not is
// written as U+FFFD rather than failing the line.
void PrintLine(const Json& object)
{
    const std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    if ((std::fputs(line.c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) &&
        g_failure == 0)
        g_failure = errno != 0 ? errno : EIO;
}

Json NameOrNull(const std::string& name)
{
    return name.empty() ? Json(nullptr) : Json(name);
}

}  // namespace

void PrintTapeJson(const std::string& recording, const FoundTape& tape, const std::vector<TakeOrigin>& takes,
                   const std::string& file)
{
    Json damage = Json::array();
    for (const DamagedSpan& span : tape.Damage)
        damage.push_back(Json{{"first", span.FirstOffset},
                              {"last", span.LastOffset},
                              {"start", span.StartSeconds},
                              {"end", span.EndSeconds},
                              {"reason", span.Reason},
                              {"past_end", span.LastOffset >= tape.Image.size()}});
    Json merged = Json::array();
    for (const TakeOrigin& take : takes)
        merged.push_back(Json{{"recording", take.Recording},
                              {"tape", take.Tape},
                              {"start", take.StartSeconds},
                              {"end", take.EndSeconds}});
    const std::size_t body = tape.Image.size() > BodyImageOffset ? tape.Image.size() - BodyImageOffset : 0;
    PrintLine(Json{{"kind", "tape"},
                   {"recording", recording},
                   {"tape", tape.Number},
                   {"start", tape.StartSeconds},
                   {"end", tape.EndSeconds},
                   {"type", TypeLabel(tape.Type)},
                   {"type_byte", tape.Type},
                   {"header_hex", HeaderHex(tape)},
                   {"header_text", HeaderText(tape)},
                   {"body_bytes", body},
                   {"speed", tape.Speed},
                   {"status", tape.Damage.empty() ? "ok" : "damaged"},
                   {"damage", damage},
                   {"takes", merged},
                   {"file", NameOrNull(file)}});
}

void PrintFoundTapeJson(const std::string& recording, const FoundTape& tape, const std::string& file)
{
    PrintTapeJson(recording, tape, {TakeOrigin{recording, tape.Number, tape.StartSeconds, tape.EndSeconds}}, file);
}

void PrintErrorJson(const std::string& recording, const std::string& file, const char* message)
{
    PrintLine(Json{{"kind", "error"}, {"recording", NameOrNull(recording)}, {"file", NameOrNull(file)},
                   {"message", message}});
}

void PrintTotalsJson(const RunTotals& totals)
{
    PrintLine(Json{{"kind", "totals"},
                   {"recordings", totals.Recordings},
                   {"tapes", totals.Tapes},
                   {"ok", totals.Ok},
                   {"damaged", totals.Damaged},
                   {"written", totals.Written},
                   {"status", totals.Status}});
}

void PrintListenTotals(const TapeOutput& out, int status)
{
    PrintTotalsJson(RunTotals{1, out.Reported, out.Clean, out.Reported - out.Clean, out.Written, status});
}

int JsonFailure()
{
    return g_failure;
}
