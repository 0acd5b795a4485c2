/*
 * Runs the shared writer under this program's profile, whose file header comes from
 * AccessLogHeader's makeFileHeader.
 */
#include "apps/tallyquill/AccessLogHeader.h"
#include "logstore/WriterMain.h"

int main(int argc, char** argv) {
    static constexpr WriterProfile kProfile{
        "Usage: tallyquill DIRECTORY MAXFILENUM MAXFILESIZE", "envoy-access", true, &makeFileHeader};
    runWriter(kProfile, argc, argv);
}
