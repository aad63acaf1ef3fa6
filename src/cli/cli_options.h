#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include <vector>

#include "core/update_waves.h"

enum class CliCommand { Scan, Poll, Update };

// What one run of the command-line tool is asked to do.
struct CliOptions {
    CliCommand command = CliCommand::Poll;
    QString list;  // IP list file (poll, update)
    QString image; // firmware image (update)
    // Uploads at once; 0 adapts to the link; unset: the settings' value.
    std::optional<int> maxParallel;
    // How long to wait for updated cameras to come back; unset: the settings'.
    std::optional<int> rebootWaitSeconds;
    // The rollout rules; unset: the settings' values.
    std::optional<int> canary;         // cameras updated and proven back first
    std::optional<int> haltFailed;     // percent of failed uploads that halts (0: never)
    std::optional<int> haltMin;        // finished uploads before the halt rule counts
    std::optional<double> maxRateMbit; // cap on the sum of the uploads (0: none)
    QString expectVersion;             // cameras already on it are left alone
    bool dryRun = false;               // send nothing, say what would be done
    bool restoreSettings = false;      // write back LAN settings an update changed
    std::vector<WaveStep> waves;       // after the canaries; empty: the settings'
    QString notAfter;                  // no upload starts after it; empty: the settings'
    QString journal;                   // the update's journal file; empty: none
    bool yes = false;                  // answers the partial-failure question with Yes
    QString login;                     // empty: the settings' default login
    QString passwordFile;              // empty: QUELT_PASSWORD, else the settings' default
    QString credentialsFile;           // the pairs to try after the row's; empty: the keyring's
    // scan: the ranges to sweep besides the broadcast (--range, each one
    // checked; several or a comma-separated list), a file of them, one per
    // line (--ranges-file), the sweep's probes a second (--probe-rate), and
    // the sweep alone (--no-broadcast). None of the ranges: the settings'.
    QStringList ranges;
    QString rangesFile;
    std::optional<int> probeRate;
    bool noBroadcast = false;
};

// The arguments' meaning: options for a run, or a text to print and the exit
// status to leave with (0 after help or version on standard output, 2 after
// a mistake on standard error).
struct CliParse {
    std::optional<CliOptions> options;
    QString text;
    int exitCode = 0;
};

// Parses QCoreApplication::arguments(). Never exits and never prints.
CliParse parseCliArguments(const QStringList& arguments);
