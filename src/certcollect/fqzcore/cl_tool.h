// A small command-line tool frame: the arguments without the user defaults' "-key value" pairs, a
// command table (name, operation, description), dispatch of the first argument to its operation
// (names compared in lower case) and the usage text. A subclass gives the table and its
// operations.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace svx::certcollect {

class CLTool {
  public:
    struct CommandEntry {
        std::string name;
        std::string operation;
        std::string description;  // empty: not listed in the usage text
    };
    // An operation: given the sanitized arguments, answers the program's exit status.
    using Operation = std::function<int(const std::vector<std::string>& arguments)>;
    // The user defaults' value for a key; null when there is none.
    using UserDefaults = std::function<platform::Value(std::string_view key)>;

    // `arguments` as main() got them, the program's path first. The user defaults are, when none
    // are given, the argument domain of those arguments (each "-key" with the argument after it).
    explicit CLTool(std::vector<std::string> arguments, UserDefaults userDefaults = nullptr);
    virtual ~CLTool() = default;
    CLTool(const CLTool&) = delete;
    CLTool& operator=(const CLTool&) = delete;

    // The arguments after the program's path, without each "-key value" pair whose value the user
    // defaults hold as that same string (repeated until a pass removes nothing). Computed once.
    const std::vector<std::string>& sanitizedArguments();
    virtual std::vector<CommandEntry> commandMap() const { return {}; }
    // The last path component of the program's path.
    std::string binaryName() const;

    // Dispatches the command and answers the exit status: the operation's, 1 when the table names
    // an operation the tool lacks, 0 after the usage text (unknown or no command).
    int run();

    // A line on standard output, or standard error.
    void display(std::string_view text);
    void displayError(std::string_view text);
    // The usage text, as written to standard error.
    std::string usageText() const;

    // For tests: where display() and displayError() write.
    void setOutputStreams(std::ostream& out, std::ostream& err);

    // The argument domain of a process's arguments: each "-key" followed by another argument
    // gives key -> that argument as a string, unless it reads as a list, map or data ("(", "{",
    // "<"), which is no string; the first of a key counts.
    static platform::Value::Dict argumentDomain(const std::vector<std::string>& arguments);

  protected:
    // The tool's name in its messages.
    virtual std::string className() const { return "CLTool"; }
    // The operation of that name; none when the tool has none.
    virtual std::optional<Operation> operationNamed(std::string_view name) {
        (void)name;
        return std::nullopt;
    }
    // Set up before an operation runs (the log level and facility).
    virtual void prepareToRun();

  private:
    std::vector<std::string> m_arguments;
    UserDefaults m_userDefaults;
    std::optional<std::vector<std::string>> m_sanitizedArguments;
    std::ostream* m_out;
    std::ostream* m_err;
};

}  // namespace svx::certcollect
