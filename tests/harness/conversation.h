// Runs code that asks questions on standard input in a child process and
// answers it step by step: each step waits until the child's standard error
// shows a text, may change files (mount the next volume, say), then types a
// line. Between the steps the child is blocked on its question, so what the
// step changes is what the child finds when it goes on.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct Step {
    std::string wait_for;          // text standard error shows after the previous step's
    std::function<void()> act;     // run when it has appeared (may be empty)
    std::string answer;            // then typed, followed by a line end
};

struct Conversation {
    int status = -1;               // exit status; 128 + signal when killed
    std::string err;               // everything the child wrote to standard error
    std::string failure;           // empty, or why the script could not be followed
};

// Forks; the child runs body with standard input and standard error on pipes
// and exits with its result. After the last step standard input is closed.
// A step whose text does not appear within timeout_seconds (or before the
// child ends) stops the script: the child is killed and failure says which.
Conversation converse(const std::function<int()>& body, const std::vector<Step>& steps,
                      int timeout_seconds = 30);

}  // namespace testing_support
