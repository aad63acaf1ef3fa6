#include "cli/cli_options.h"

#include <cmath>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include "core/discovery_settings.h"
#include "core/not_after.h"

namespace {

// The commands: what each is for, and the options that belong to it besides
// --login, --password-file and --credentials, which every command takes. Help, the
// command's name and the options' check read this table.
struct CommandEntry {
    CliCommand command;
    const char* name;
    const char* summary; // for --help, lines after the first indented
    // Names without the leading dashes, as QCommandLineOption::names() gives them. Being listed
    // only permits an option; the two flags below make one compulsory.
    QStringList options;
    bool needsList;
    bool needsImage;
};

const CommandEntry kCommands[] = {
    {CliCommand::Scan,
     "scan",
     "find the cameras of the local networks, and of the address\nranges given or set, and read "
     "them",
     {"range", "ranges-file", "probe-rate", "no-broadcast"},
     false,
     false},
    {CliCommand::Poll, "poll", "read the cameras of an IP list", {"list"}, true, false},
    {CliCommand::Update,
     "update",
     "read the cameras of an IP list and update those of the\nimage's platform",
     {"list", "image", "max-parallel", "yes", "reboot-wait", "canary", "halt-failed", "halt-min",
      "expect-version", "dry-run", "max-rate", "restore-settings", "waves", "not-after", "journal"},
     true,
     true},
};

// "scan, poll или update"
QString commandNames(const QString& lastJoin) {
    QStringList names;
    for (const CommandEntry& entry : kCommands)
        names << entry.name;
    // The last name is taken off so that commas join only the others. The table must not be empty,
    // as takeLast needs an element.
    const QString last = names.takeLast();
    return names.join(", ") + lastJoin + last;
}

QString commandsHelp() {
    QString text = QStringLiteral("Commands:\n");
    for (const CommandEntry& entry : kCommands) {
        QString summary = QString::fromUtf8(entry.summary);
        // Ten spaces line up with the first line of the summary: two before the name and eight for
        // the padded name.
        summary.replace('\n', "\n          ");
        text +=
            QStringLiteral("  %1%2\n").arg(QString::fromUtf8(entry.name).leftJustified(8), summary);
    }
    return text;
}

const QString kDescriptionTail =
    QStringLiteral("The password comes from --password-file (its first line; the file must\n"
                   "be yours and closed to everyone else: chmod 600) or the environment\n"
                   "variable QUELT_PASSWORD, else from the settings or the desktop's keyring,\n"
                   "never from an argument. A camera that refuses it is tried with the pairs\n"
                   "of --credentials (one a line: login, tab, password; mode 600 too), else\n"
                   "of the keyring's list: at most three log-ins per camera, a second apart,\n"
                   "none to a camera that refused three within five minutes.\n"
                   "Standard output: one JSON object per device (ip, sn, mac, model,\n"
                   "version, status, state, outcome, image_sha256, credential: the number of\n"
                   "the pair that worked, 0 for the password given, null for none). Exit\n"
                   "status: 0 when every\n"
                   "device reached the goal, 1 when some did not, 2 for a mistake in the\n"
                   "arguments or the files (nothing is sent then), 3 when a record could\n"
                   "not be written, 130 after Ctrl+C, 143 after SIGTERM.");

// The match is exact and case-sensitive, so "Scan" finds nothing. The pointer leads into the
// static table and stays valid for the whole run.
const CommandEntry* findCommand(const QString& name) {
    for (const CommandEntry& entry : kCommands) {
        if (name == QString::fromUtf8(entry.name))
            return &entry;
    }
    return nullptr;
}

// Leaves `options` empty, which tells the caller that there is nothing to run.
CliParse mistake(const QString& text) {
    CliParse parse;
    parse.text = text;
    parse.exitCode = 2;
    return parse;
}

// A whole number of at least `least`, or none.
std::optional<int> wholeNumber(const QString& text, int least) {
    bool ok = false;
    // toInt also reports failure for an empty text, for "2.5" and for numbers beyond int such as
    // "3000000000", so none of them ends up as a wrapped or cut value.
    const int value = text.toInt(&ok);
    if (!ok || value < least)
        return std::nullopt;
    return value;
}

// The cap in Mbit/s written as plain digits, 0 or from 0.01 to 100000, or
// none. Whatever the number reader would also take (nan, inf, 1e30, -0)
// would leave the uploads without a cap, not what a script asked for.
std::optional<double> rateCap(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double rate = text.toDouble(&ok);
    if (!ok || !std::isfinite(rate))
        return std::nullopt;
    if (rate != 0 && (rate < 0.01 || rate > 100000))
        return std::nullopt;
    return rate;
}

// The first option given more than once, under any of its names, or none.
const QCommandLineOption* givenTwice(const QCommandLineParser& parser,
                                     const QList<const QCommandLineOption*>& options) {
    const QStringList given = parser.optionNames();
    for (const QCommandLineOption* option : options) {
        int times = 0;
        for (const QString& name : option->names())
            times += given.count(name);
        if (times > 1)
            return option;
    }
    return nullptr;
}

// The name a message gives an option: its long one.
QString longName(const QCommandLineOption& option) {
    QString longest;
    for (const QString& name : option.names()) {
        if (name.size() > longest.size())
            longest = name;
    }
    return longest;
}

// The --range values, each a range or a list of them with commas, into
// `ranges`; what is wrong with the first that is not one, or with all of
// them together, else nothing. Every item counts: "a,,b" or a trailing
// comma hides a range the script meant to give.
QString takeRanges(const QStringList& values, QStringList& ranges) {
    for (const QString& value : values) {
        for (const QString& item : value.split(',')) {
            if (item.trimmed().isEmpty())
                return QStringLiteral("Неверный диапазон: %1").arg(value);
            const RangesCheck one = checkRanges({item});
            if (!one.mistake.isEmpty())
                return one.mistake;
            ranges << item.trimmed();
        }
    }
    return checkRanges(ranges).mistake;
}

// Everybody sees a process's arguments: a password never belongs there.
bool namesAPassword(const QStringList& arguments) {
    // mid(1) skips the program's own name.
    for (const QString& argument : arguments.mid(1)) {
        // After a bare "--" everything is positional, so a later "--password" is no option.
        if (argument == "--")
            break;
        // An exact match or one with "=", not a plain prefix, because --password-file must pass.
        if (argument == "--password" || argument.startsWith("--password=") || argument == "-p")
            return true;
    }
    return false;
}

} // namespace

CliParse parseCliArguments(const QStringList& arguments) {
    if (namesAPassword(arguments))
        return mistake(QStringLiteral("Пароль в командной строке видят все пользователи "
                                      "компьютера. Укажите --password-file ФАЙЛ или "
                                      "переменную окружения QUELT_PASSWORD."));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Polls and updates QUELT network cameras without a window.\n\n") +
        commandsHelp() + '\n' + kDescriptionTail);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption list("list", "IP list file, one address per line.", "file");
    const QCommandLineOption image("image", "Firmware image (.dfu) to update with.", "file");
    const QCommandLineOption maxParallel("max-parallel",
                                         "Uploads that run at once (0: adapt to the link).", "n");
    const QCommandLineOption yes("yes", "When some cameras cannot be reached, update the others.");
    const QCommandLineOption rebootWait(
        "reboot-wait", "Seconds to wait for updated cameras to come back (0: do not wait).",
        "seconds");
    const QCommandLineOption canary("canary",
                                    "Update these many cameras first; the others only once they "
                                    "are back on the version of --expect-version (required "
                                    "unless n is 0).",
                                    "n");
    const QCommandLineOption haltFailed(
        "halt-failed",
        "Start no more uploads once this percent of the finished ones failed "
        "(0: never).",
        "percent");
    const QCommandLineOption haltMin("halt-min", "Finished uploads before --halt-failed counts.",
                                     "n");
    const QCommandLineOption expectVersion(
        "expect-version", "Leave cameras alone that already run this version.", "version");
    const QCommandLineOption dryRun("dry-run", "Poll and say what would be updated; send nothing.");
    const QCommandLineOption maxRate(
        "max-rate",
        "Keep the sum of all uploads under this many Mbit/s, 0.01 to 100000 (0: no cap).", "mbit");
    const QCommandLineOption restoreSettings(
        "restore-settings",
        "Write back the LAN settings a camera came back with changed, and read them back.");
    const QCommandLineOption waves(
        "waves",
        "Update in waves, each proven back before the next: cameras or shares of them, "
        "counted from the start, e.g. 1,5%,25%,100% (needs --expect-version).",
        "steps");
    const QCommandLineOption notAfter(
        "not-after",
        "Start no upload after this time: a time of day (06:00) or a date and time "
        "(2027-01-03T06:00).",
        "time");
    const QCommandLineOption journal(
        "journal",
        "Journal of the update (JSON Lines): read first, to leave alone the cameras it shows "
        "updated with this image and to resume one that was cut short, then appended to.",
        "file");
    const QCommandLineOption range(
        "range",
        "Also probe every address of this range: a block (10.20.0.0/16), a range "
        "(10.30.1.10-10.30.1.200) or one address; may be given again, or as a list with "
        "commas. Without any, the ranges of the settings (discovery/ranges).",
        "range");
    const QCommandLineOption rangesFile(
        "ranges-file", "Also probe the ranges of this file, one per line.", "file");
    const QCommandLineOption probeRate(
        "probe-rate",
        "Probes a second of the ranges' sweep, 1 to 100000 (default: the settings' "
        "discovery/probeRate, else 4000).",
        "n");
    const QCommandLineOption noBroadcast(
        "no-broadcast", "Probe the ranges only, without the broadcast to the local networks.");
    const QCommandLineOption login("login", "Login for the cameras.", "login");
    const QCommandLineOption passwordFile(
        "password-file", "File whose first line is the cameras' password (mode 600).", "file");
    const QCommandLineOption credentials(
        "credentials",
        "File of login and password pairs to try, in order, on a camera that refuses the "
        "password: one a line, separated by a tab (mode 600).",
        "file");
    const QList<const QCommandLineOption*> taken{
        &list,        &image,    &maxParallel,   &yes,        &rebootWait, &canary,
        &haltFailed,  &haltMin,  &expectVersion, &dryRun,     &maxRate,    &restoreSettings,
        &waves,       &notAfter, &journal,       &range,      &rangesFile, &probeRate,
        &noBroadcast, &login,    &passwordFile,  &credentials};
    for (const QCommandLineOption* option : taken)
        parser.addOption(*option);
    parser.addPositionalArgument("command", commandNames(" or ") + '.',
                                 commandNames("|").replace(", ", "|"));

    if (!parser.parse(arguments))
        return mistake(parser.errorText());
    // Given twice, one of the values would be dropped without a word: the
    // script meant something else. --range alone adds up.
    QList<const QCommandLineOption*> once{&help, &version};
    once += taken;
    once.removeOne(&range);
    if (const QCommandLineOption* twice = givenTwice(parser, once))
        return mistake(QStringLiteral("Параметр --%1 указан дважды.").arg(longName(*twice)));
    if (parser.isSet(help)) {
        CliParse parse;
        parse.text = parser.helpText();
        return parse;
    }
    if (parser.isSet(version)) {
        CliParse parse;
        parse.text = QCoreApplication::applicationName() + ' ' +
                     QCoreApplication::applicationVersion() + '\n';
        return parse;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return mistake(QStringLiteral("Укажите одну команду: %1.").arg(commandNames(" или ")));
    const QString command = positional.first();
    const CommandEntry* entry = findCommand(command);
    if (!entry)
        return mistake(QStringLiteral("Неизвестная команда %1: нужна %2.")
                           .arg(command, commandNames(" или ")));
    CliOptions options;
    options.command = entry->command;

    // Options that the command would ignore are mistakes: a script that
    // gives them expects something that would not happen. The credentials'
    // options go with every command.
    const QList<const QCommandLineOption*> everyCommand{&login, &passwordFile, &credentials};
    for (const QCommandLineOption* option : taken) {
        if (everyCommand.contains(option))
            continue;
        const QString name = option->names().first();
        if (parser.isSet(*option) && !entry->options.contains(name))
            return mistake(
                QStringLiteral("Параметр --%1 не относится к команде %2.").arg(name, command));
    }
    if (entry->needsList && !parser.isSet(list))
        return mistake(QStringLiteral("Для команды %1 нужен список IP: --list ФАЙЛ.").arg(command));
    if (entry->needsImage && !parser.isSet(image))
        return mistake(
            QStringLiteral("Для команды %1 нужен файл прошивки: --image ФАЙЛ.").arg(command));

    options.list = parser.value(list);
    options.image = parser.value(image);
    if (parser.isSet(maxParallel)) {
        options.maxParallel = wholeNumber(parser.value(maxParallel), 0);
        if (!options.maxParallel)
            return mistake(QStringLiteral("--max-parallel: нужно целое число не меньше 0."));
    }
    if (parser.isSet(rebootWait)) {
        options.rebootWaitSeconds = wholeNumber(parser.value(rebootWait), 0);
        if (!options.rebootWaitSeconds)
            return mistake(QStringLiteral("--reboot-wait: нужно целое число секунд не меньше 0."));
    }
    const struct {
        const QCommandLineOption& option;
        std::optional<int>& value;
        int least;
        int most;
    } counts[] = {{canary, options.canary, 0, 1 << 30},
                  {haltFailed, options.haltFailed, 0, 100},
                  {haltMin, options.haltMin, 1, 1 << 30}};
    for (const auto& count : counts) {
        if (!parser.isSet(count.option))
            continue;
        count.value = wholeNumber(parser.value(count.option), count.least);
        if (!count.value || *count.value > count.most)
            return mistake(QStringLiteral("--%1: нужно целое число от %2 до %3.")
                               .arg(count.option.names().first())
                               .arg(count.least)
                               .arg(count.most));
    }
    // With the halt rule off, the count of finished uploads it waits for
    // would mean nothing.
    if (options.haltMin && options.haltFailed == 0)
        return mistake(QStringLiteral("Параметр --halt-min не действует при --halt-failed 0: "
                                      "остановка по ошибкам выключена."));
    if (parser.isSet(maxRate)) {
        options.maxRateMbit = rateCap(parser.value(maxRate));
        if (!options.maxRateMbit)
            return mistake(QStringLiteral("--max-rate: нужно число Мбит/с от 0.01 до 100000 "
                                          "или 0 (без ограничения)."));
    }
    options.expectVersion = parser.value(expectVersion);
    if (parser.isSet(expectVersion) && options.expectVersion.trimmed().isEmpty())
        return mistake(QStringLiteral("--expect-version: версия не может быть пустой."));
    // A canary proves the image by coming back on the version the image
    // brings: without that version, any other firmware would pass for it.
    if (options.canary.value_or(0) > 0 && options.expectVersion.isEmpty())
        return mistake(QStringLiteral("Для --canary нужна ожидаемая версия: --expect-version "
                                      "ВЕРСИЯ."));
    if (parser.isSet(waves)) {
        std::string error;
        const auto steps = parseWaves(parser.value(waves).toStdString(), error);
        if (!steps)
            return mistake(QStringLiteral("--waves: %1.").arg(QString::fromStdString(error)));
        // Each wave is proven by coming back on the version the image brings.
        if (options.expectVersion.isEmpty())
            return mistake(QStringLiteral("Для --waves нужна ожидаемая версия: --expect-version "
                                          "ВЕРСИЯ."));
        options.waves = *steps;
    }
    if (parser.isSet(notAfter)) {
        options.notAfter = parser.value(notAfter).trimmed();
        if (!parseNotAfter(options.notAfter, QDateTime::currentDateTime()))
            return mistake(QStringLiteral("--not-after: нужно время (06:00) или дата и время "
                                          "(2027-01-03T06:00): %1")
                               .arg(options.notAfter));
    }
    options.journal = parser.value(journal);
    if (parser.isSet(journal) && options.journal.isEmpty())
        return mistake(QStringLiteral("--journal: нужен путь к файлу журнала."));
    if (const QString wrong = takeRanges(parser.values(range), options.ranges); !wrong.isEmpty())
        return mistake(QStringLiteral("--range: %1").arg(wrong));
    options.rangesFile = parser.value(rangesFile);
    if (parser.isSet(probeRate)) {
        options.probeRate = wholeNumber(parser.value(probeRate), 1);
        if (!options.probeRate || *options.probeRate > kMaxProbeRate)
            return mistake(
                QStringLiteral("--probe-rate: нужно целое число от 1 до %1.").arg(kMaxProbeRate));
    }
    options.noBroadcast = parser.isSet(noBroadcast);
    options.dryRun = parser.isSet(dryRun);
    options.restoreSettings = parser.isSet(restoreSettings);
    options.yes = parser.isSet(yes);
    options.login = parser.value(login);
    options.passwordFile = parser.value(passwordFile);
    options.credentialsFile = parser.value(credentials);
    if (parser.isSet(credentials) && options.credentialsFile.isEmpty())
        return mistake(QStringLiteral("--credentials: нужен файл списка паролей."));
    if (parser.isSet(login) && options.login.isEmpty())
        return mistake(QStringLiteral("--login: логин не может быть пустым."));

    CliParse parse;
    parse.options = options;
    return parse;
}
