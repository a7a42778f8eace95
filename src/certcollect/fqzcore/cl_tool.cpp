/*
 * Turns an argument list into the run of one command. The constructor settles where option values
 * are looked up, by default in the arguments themselves. run() sets up logging, strips the option
 * pairs that this lookup confirms, and matches the first remaining argument against the command
 * table without regard to case. The entry's operation name is then resolved to a callable, whose
 * result run() returns. Messages and usage go to the error stream.
 */
#include "certcollect/fqzcore/cl_tool.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "certcollect/fqzcore/logger.h"
#include "platform/format.h"

namespace svx::certcollect {

namespace {

constexpr const char* kToolFacilityPrefix = "com.orvale.nubra.Selvagor.zvl";

std::string lowercase(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower;
}

}  // namespace

CLTool::CLTool(std::vector<std::string> arguments, UserDefaults userDefaults)
    : m_arguments(std::move(arguments)),
      m_userDefaults(std::move(userDefaults)),
      m_out(&std::cout),
      m_err(&std::cerr) {
    if (!m_userDefaults) {
        const std::vector<std::string> rest(m_arguments.empty() ? m_arguments.end() : m_arguments.begin() + 1,
                                            m_arguments.end());
        // The dictionary is moved into the lambda, so the lookup does not depend on the
        // constructor's locals. An absent key gives a default Value.
        m_userDefaults = [domain = argumentDomain(rest)](std::string_view key) {
            const auto it = domain.find(key);
            return it == domain.end() ? platform::Value() : it->second;
        };
    }
}

platform::Value::Dict CLTool::argumentDomain(const std::vector<std::string>& arguments) {
    platform::Value::Dict domain;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-')
            continue;
        const std::string& value = arguments[i + 1];
        // A value that opens like a list, dictionary or data literal is not parsed: an empty
        // dictionary stands in for its text.
        const bool structured = !value.empty() && (value[0] == '(' || value[0] == '{' || value[0] == '<');
        domain.emplace(argument.substr(1),
                       structured ? platform::Value(platform::Value::Dict{}) : platform::Value(value));
        // Steps over the value, so it is not read as a key: "-a -b c" records a as "-b" and
        // nothing for b.
        ++i;
    }
    return domain;
}

const std::vector<std::string>& CLTool::sanitizedArguments() {
    if (m_sanitizedArguments)
        return *m_sanitizedArguments;
    std::vector<std::string> list(m_arguments.empty() ? m_arguments.end() : m_arguments.begin() + 1,
                                  m_arguments.end());
    // Removing a pair can bring an option next to its value, so passes repeat until one removes
    // nothing. With a = "x" and b = "1" in the defaults, "-a -b 1 x" first loses "-b 1", and the
    // next pass removes "-a x".
    for (bool removed = true; removed;) {
        removed = false;
        for (std::size_t i = 0; i + 1 < list.size();) {
            const std::string& argument = list[i];
            if (argument.empty() || argument[0] != '-') {
                ++i;
                continue;
            }
            const platform::Value value = m_userDefaults(std::string_view(argument).substr(1));
            const std::string* text = value.asString();
            if (text && *text == list[i + 1]) {
                // The erase ends the life of the reference argument. i stays put, because the next
                // candidate has moved into its place.
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i),
                           list.begin() + static_cast<std::ptrdiff_t>(i) + 2);
                removed = true;
            } else {
                ++i;
            }
        }
    }
    m_sanitizedArguments = std::move(list);
    return *m_sanitizedArguments;
}

std::string CLTool::binaryName() const {
    return m_arguments.empty() ? std::string() : std::filesystem::path(m_arguments[0]).filename().string();
}

void CLTool::prepareToRun() {
    FqzLogger::setGlobalLevel(kFqzLogLevelDebug);
    FqzLogger::setFacilityPrefix(kToolFacilityPrefix);
}

int CLTool::run() {
    prepareToRun();
    const std::vector<std::string>& arguments = sanitizedArguments();
    const std::optional<std::string> command =
        arguments.empty() ? std::nullopt : std::optional(lowercase(arguments.front()));
    if (command) {
        for (const CommandEntry& entry : commandMap()) {
            if (lowercase(entry.name) != *command)
                continue;
            std::optional<Operation> operation = operationNamed(entry.operation);
            // A name with no operation and an operation that is itself empty are both refused
            // before the call.
            if (!operation || !*operation) {
                displayError(
                    platform::format("%s does not implement selector %s", className(), entry.operation));
                return 1;
            }
            // The operation receives the command's own name as the first element.
            return (*operation)(arguments);
        }
        displayError(platform::format("Unknown command: [%s]", arguments.front()));
    }
    displayError(usageText());
    return 0;
}

std::string CLTool::usageText() const {
    const std::vector<CommandEntry> table = commandMap();
    std::size_t width = 0;
    for (const CommandEntry& entry : table)
        width = std::max(width, entry.name.size());
    ++width;
    std::string text = platform::format("Usage: %s <command> <param> ...\nAvailable options:", binaryName());
    for (const CommandEntry& entry : table) {
        if (entry.description.empty())
            continue;
        text += "\n  ";
        // Names are right-aligned: for "get" and "delete" the width is 7, giving four spaces and
        // one.
        text.append(width - std::min(width, entry.name.size()), ' ');
        text += entry.name;
        text += ' ';
        text += entry.description;
    }
    return text;
}

void CLTool::display(std::string_view text) {
    *m_out << text << '\n' << std::flush;
}

void CLTool::displayError(std::string_view text) {
    *m_err << text << '\n' << std::flush;
}

void CLTool::setOutputStreams(std::ostream& out, std::ostream& err) {
    // Only the addresses are kept, so both streams must outlive their use by this object.
    m_out = &out;
    m_err = &err;
}

}  // namespace svx::certcollect
