// Texts of the run reports that load, unload and convert give the operator:
// the closing line of counts, refused records, the warning about a source
// that does not look like the form asked for, and progress lines. Every
// message of this group is here, with its number and built-in default text
// (numbers 900 to 939; the ones not listed are free). All of them use the
// positional placeholders %1..%6 (msg_print), so a catalog text never acts
// as a printf format.
#pragma once

#include "support/messages.h"

namespace tessel {

struct ReportText {
    int number;
    const char* text;
};

// The text of a report message: the catalog's, or the default.
inline const char* report_text(const ReportText& t) { return msg(t.number, 0, t.text); }

// A refused record of load: written before the engine's error report, which
// completes the line ("Record #17 (key "A001"): DEST: Duplicate key").
inline constexpr ReportText kRefusedRecord{900, "Record #%1 (key %2): "};
// The same for a record whose bytes were not read (a length prefix too long).
inline constexpr ReportText kRefusedUnread{909, "Record #%1: "};
// After the last refused record when more were refused than were listed.
inline constexpr ReportText kRefusedNotListed{901, "%1 more refused records not listed\n"};

// Closing lines of counts, on standard error. %6 of load: nothing, or the
// refusals by reason: kRefusedReasons around kRefusedReason items joined by
// ", " ("(Duplicate key: 4999, Record not found: 1)").
inline constexpr ReportText kLoadCounts{
    902, "load: %1 records read from %2, %3 written to %4, %5 refused%6\n"};
inline constexpr ReportText kRefusedReasons{903, " (%1)"};
inline constexpr ReportText kRefusedReason{908, "%1: %2"};
// Text lines longer than the record size (load -t): each of the first 20
// is listed with message 67, the rest counted after them; the line of
// counts then ends with kLoadTruncated after the refusals.
inline constexpr ReportText kTruncatedNotListed{925, "%1 more truncated records not listed\n"};
inline constexpr ReportText kLoadTruncated{924, ", %1 truncated"};
// Records that unload -t writes but load -t cannot read back as they are:
// one that holds a line feed (read back as two lines or more), one that
// ends in a carriage return (which load -t drops before the line feed).
// The first 20 are listed, then the summary (status 2).
inline constexpr ReportText kTextLineFeed{926, "Record #%1 (key %2): holds a line feed\n"};
inline constexpr ReportText kTextCarriageReturn{929, "Record #%1 (key %2): ends in a carriage return\n"};
inline constexpr ReportText kTextNotListed{931, "%1 more such records not listed\n"};
inline constexpr ReportText kTextNotLoadable{
    930, "unload: %1 records will not load back from text lines (-load -t) as they are; unload with -v to "
         "keep them\n"};
inline constexpr ReportText kLoadSkipped{904, "load: %1 records skipped as empty (-d)\n"};
inline constexpr ReportText kLoadStopped{905, "load: stopped at record #%1 of %2\n"};
// After a load that stopped: what the destination holds now.
inline constexpr ReportText kLoadKept{
    922, "load: %1 holds the records written; the same load run again adds the rest\n"};
inline constexpr ReportText kLoadLeftInUse{
    923, "load: %1 is left marked in use; it needs a rebuild (tessu -rebuild %1)\n"};
// An interrupt (or SIGHUP, SIGTERM) stopped the load between two records.
inline constexpr ReportText kLoadInterrupted{
    927, "load: interrupted after record #%1 of %2; %3 is closed with the records written so far\n"};
// An interrupt (or SIGHUP, SIGTERM) stopped a conversion while it copied.
inline constexpr ReportText kConvertInterrupted{
    928, "%1: conversion interrupted; nothing was replaced and the partial copy is removed\n"};
inline constexpr ReportText kUnloadCounts{906, "unload: %1 records read from %2, %3 written to %4\n"};
inline constexpr ReportText kConvertCounts{907, "convert: %1 records read from %2, %3 written to %4\n"};

// A load source whose bytes do not fit the form the options ask for.
inline constexpr ReportText kSourceWarning{910, "Warning: %1 does not look like %2: %3\n"};
inline constexpr ReportText kFormFixed{911, "fixed-length records of %1 bytes"};
inline constexpr ReportText kFormPrefix4{912, "records with 4-byte length prefixes (-v)"};
inline constexpr ReportText kFormPrefix2{913, "records with 2-byte length prefixes (-b -v)"};
inline constexpr ReportText kFormText{914, "text lines (-t)"};
inline constexpr ReportText kReadsAs{915, "it reads as %1"};
inline constexpr ReportText kNotMultiple{916, "its size, %1 bytes, is not a multiple of %2"};
inline constexpr ReportText kPrefixTooLong{917, "its first length prefix says %1 bytes, more than the record size %2"};
inline constexpr ReportText kHasZeroBytes{918, "it holds zero bytes"};
inline constexpr ReportText kNoLineFeed{919, "no line feed in its first %1 bytes"};

// Progress line on a terminal: %1 what runs ("load ORDERS"), %2 records so
// far, %3 percent done, %4 records a second.
inline constexpr ReportText kProgress{920, "%1: %2 records, %4 records/s"};
inline constexpr ReportText kProgressPercent{921, "%1: %2 records (%3%%), %4 records/s"};
// The same with %5, the time left at the rate so far ("1:05" or "2:03:07").
inline constexpr ReportText kProgressLeft{932, "%1: %2 records (%3%%), %4 records/s, %5 left"};

}  // namespace tessel
