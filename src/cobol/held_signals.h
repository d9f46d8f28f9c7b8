// The signals that end a program (SIGHUP, SIGINT, SIGQUIT, SIGTERM) are held
// back while the handler runs one statement, and handed to the program's own
// disposition once the statement is complete.
//
// A statement that changes a file takes several steps (the record, each
// key's tree, the header's counts). A signal that ended the program between
// two of them, through a disposition that closes the files (as GnuCOBOL's
// does), would lower the user count of a file whose last change is half
// made: the file would then look sound while it is not. Held back, the
// statement ends first; the program then ends as it would have, with every
// change whole (and a disposition that does not close the files leaves the
// file marked in use, as a crash does).
#pragma once

namespace tessel::cobol {

// Puts the holding handler in front of the program's disposition of each of
// those signals, unless the program ignores the signal. Called at every
// OPEN: a disposition the program set since is taken over then.
void hold_ending_signals();

// While one is alive, the signals above wait; the last one to end delivers
// those that arrived, each once, through the program's disposition.
class StatementInProgress {
public:
    StatementInProgress();
    ~StatementInProgress();
    StatementInProgress(const StatementInProgress&) = delete;
    StatementInProgress& operator=(const StatementInProgress&) = delete;
};

}  // namespace tessel::cobol
