// The administrator's commands around a run: which dump names are refused,
// and which passwords written into a command never reach the log.
#include <gtest/gtest.h>

#include "run/configstore.h"
#include "run/hooks.h"

namespace {

TEST(DumpNames, PlainFileNamesOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"pg.sql", true},      {"all-databases.sql.gz", true}, {"db_1", true}, {"9", true},
        {"", false},           {".hidden", false},             {"-rf", false}, {"a/b", false},
        {"..", false},         {"a b", false},                 {"a\\b", false}, {"x:y", false},
        {"nul", false},        {"CON.sql", false},             {"com1", false}, {"lpt9.txt", false},
        {"console", true},     {"com10", true},                {"caf\xc3\xa9", false},
    };
    for (auto [name, ok] : cases) EXPECT_EQ(dumpNameFault(name).empty(), ok) << name << ": " << dumpNameFault(name);
    EXPECT_FALSE(dumpNameFault(std::string(201, 'a')).empty());
    EXPECT_TRUE(dumpNameFault(std::string(200, 'a')).empty());
    // Every dump key is one the program reads: no "unknown key" notice.
    EXPECT_TRUE(knownKey("dump.pg.sql"));
    EXPECT_TRUE(knownKey("dump."));
    EXPECT_FALSE(knownKey("dumps.pg.sql"));
}

TEST(CommandSecrets, PasswordsWrittenIntoACommand) {
    using List = std::vector<std::string>;
    const std::pair<const char*, List> cases[] = {
        {"pg_dumpall -h db -U backup", {}},
        {"PGPASSWORD=s3cret pg_dumpall -h db", {"s3cret"}},
        {"env MYSQL_PWD='two words' mariadb-dump --all-databases", {"two words"}},
        {"mariadb-dump --password=pw1 --port=3307 -P 3307 --all-databases", {"pw1"}},
        {"mysqldump -ppw2 db", {"pw2"}},
        {"mysqldump -p db", {}},  // asks for it: nothing written here
        {"pg_dump -p 5433 -Fc db", {}},  // a port, not a password
        {"pg_dump \"host=db user=x password=pw3\" -Fc", {"pw3"}},
        {"/opt/mssql-tools/bin/sqlcmd -S srv -U sa -P pw4 -Q \"BACKUP DATABASE x\"", {"pw4"}},
        {"sqlcmd -S srv -E", {}},
        {"tool --db-pass=pw5 --passfile=/etc/pw", {"pw5", "/etc/pw"}},
    };
    for (const auto& [command, want] : cases) EXPECT_EQ(commandSecrets(command), want) << command;
}

}  // namespace
