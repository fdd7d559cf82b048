// The scheduled task that runs backups on a Windows machine, registered in
// one command: "quelmere.exe task install [--at HH:MM] [--tag TAG]" and
// "quelmere.exe task remove [--tag TAG | --all]", through a Task Scheduler XML
// definition and schtasks.
#pragma once

#include <string>
#include <vector>

struct TaskRequest {
    bool install = false;
    bool all = false;  // remove: every task named quelmere-TAG (the installer's uninstall)
    std::string at = "02:30";  // local time of the daily start, before the random delay
    std::string tag = "daily";
    bool tagGiven = false;
    std::string error;  // why the words are no task command; empty when they are
};

// The words after "task".
TaskRequest parseTaskCommand(const std::vector<std::string>& words);

// "quelmere-TAG".
std::string taskName(const std::string& tag);

// The task's definition: daily at `at` plus up to 30 minutes at random, as
// SYSTEM with highest privileges, no second instance while one runs, started
// late when the machine was off, not woken for it, no network condition,
// and stopped (asked to close: the run's stop path) after 23 hours.
std::string taskXml(const std::string& exe, const TaskRequest& request);

// The tags of the tasks named quelmere-TAG in the root folder, from the
// lines of "schtasks /Query /FO CSV /NH" ("\quelmere-daily","...").
std::vector<std::string> taskTagsListed(const std::string& csv);

// Runs the command; returns the process's exit status.
int runTaskCommand(const std::vector<std::string>& words);
