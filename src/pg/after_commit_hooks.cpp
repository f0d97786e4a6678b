// Calls after commit in every backend: the settings, the launcher's
// registration, the commit that wakes a worker, and the statements that need
// a database free of workers.

#include "after_commit.h"

extern "C" {
#include "access/xact.h"
#include "commands/dbcommands.h"
#include "commands/defrem.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "postmaster/bgworker.h"
#include "tcop/utility.h"
#include "utils/guc.h"
}

#include <climits>
#include <cstring>

int acMaxWorkers = 2;
int acRetentionSeconds = 86400;
int acIdleSeconds = 60;

namespace {

ProcessUtility_hook_type previousProcessUtility = nullptr;

// This transaction queued a request, or finished one.
bool queuedHere = false;
bool finishedHere = false;

void atTransactionEnd(XactEvent event, void *)
{
    switch (event) {
    case XACT_EVENT_COMMIT:
        // The commit is visible to every snapshot taken from now on.
        if (queuedHere)
            acWakeDatabase(MyDatabaseId);
        if (finishedHere)
            acWakeWaiters(MyDatabaseId);
        queuedHere = finishedHere = false;
        acSetWaiting(InvalidOid);
        break;
    case XACT_EVENT_ABORT:
    case XACT_EVENT_PREPARE:
        // A prepared transaction's requests wake the worker when COMMIT
        // PREPARED commits them (ProcessUtility below).
        queuedHere = finishedHere = false;
        acSetWaiting(InvalidOid);
        break;
    default:
        break;
    }
}

// The database a statement needs free of other sessions, or InvalidOid.
Oid databaseToHold(Node *statement, bool *dropping)
{
    *dropping = false;
    switch (nodeTag(statement)) {
    case T_DropdbStmt:
        *dropping = true;
        return get_database_oid(reinterpret_cast<DropdbStmt *>(statement)->dbname, true);
    case T_CreatedbStmt: {
        ListCell *cell;
        foreach (cell, reinterpret_cast<CreatedbStmt *>(statement)->options) {
            DefElem *option = static_cast<DefElem *>(lfirst(cell));
            if (strcmp(option->defname, "template") == 0 && option->arg != nullptr)
                return get_database_oid(defGetString(option), true);
        }
        return InvalidOid;
    }
    case T_RenameStmt: {
        RenameStmt *rename = reinterpret_cast<RenameStmt *>(statement);
        return rename->renameType == OBJECT_DATABASE ? get_database_oid(rename->subname, true) : InvalidOid;
    }
    case T_AlterDatabaseStmt: {
        AlterDatabaseStmt *alter = reinterpret_cast<AlterDatabaseStmt *>(statement);
        ListCell *cell;
        foreach (cell, alter->options) {
            if (strcmp(static_cast<DefElem *>(lfirst(cell))->defname, "tablespace") == 0)
                return get_database_oid(alter->dbname, true);
        }
        return InvalidOid;
    }
    default:
        return InvalidOid;
    }
}

// Runs the statement with the database held free of workers (when it names
// one that needs it so).
void runHolding(Oid database, bool dropping, PlannedStmt *plannedStatement, const char *queryString, bool readOnlyTree,
                ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *queryEnvironment,
                DestReceiver *destination, QueryCompletion *completion)
{
    const int slot = OidIsValid(database) ? acHoldDatabase(database) : -1;
    PG_TRY();
    {
        if (previousProcessUtility != nullptr)
            previousProcessUtility(plannedStatement, queryString, readOnlyTree, context, params, queryEnvironment,
                                   destination, completion);
        else
            standard_ProcessUtility(plannedStatement, queryString, readOnlyTree, context, params, queryEnvironment,
                                    destination, completion);
    }
    PG_CATCH();
    {
        acReleaseDatabase(slot, database, false);
        PG_RE_THROW();
    }
    PG_END_TRY();
    acReleaseDatabase(slot, database, dropping);
}

void processUtility(PlannedStmt *plannedStatement, const char *queryString, bool readOnlyTree,
                    ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *queryEnvironment,
                    DestReceiver *destination, QueryCompletion *completion)
{
    Node *statement = plannedStatement->utilityStmt;
    if (IsA(statement, TransactionStmt) &&
        reinterpret_cast<TransactionStmt *>(statement)->kind == TRANS_STMT_COMMIT_PREPARED)
        queuedHere = true;
    bool dropping = false;
    const Oid database = acShared != nullptr ? databaseToHold(statement, &dropping) : InvalidOid;
    runHolding(database, dropping, plannedStatement, queryString, readOnlyTree, context, params, queryEnvironment,
               destination, completion);
}

void registerLauncher(void)
{
    BackgroundWorker worker;
    memset(&worker, 0, sizeof worker);
    snprintf(worker.bgw_name, BGW_MAXLEN, "zorovudi after-commit launcher");
    snprintf(worker.bgw_type, BGW_MAXLEN, "zorovudi after-commit launcher");
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    // Never on a standby: it starts once recovery is over (a promotion).
    worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
    // Started again a second after it exits, and at once after a crash.
    worker.bgw_restart_time = 1;
    snprintf(worker.bgw_library_name, BGW_MAXLEN, "zorovudi");
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "kavrin_after_commit_launcher");
    RegisterBackgroundWorker(&worker);
}

} // namespace

void acNoteQueued(void)
{
    queuedHere = true;
}

void acNoteFinished(void)
{
    finishedHere = true;
}

void afterCommitInit(void)
{
    DefineCustomIntVariable("zorovudi.after_commit_retention",
                            "Sets how long finished calls after commit are kept before they are deleted.", nullptr,
                            &acRetentionSeconds, 86400, 1, INT_MAX, PGC_SIGHUP, GUC_UNIT_S, nullptr, nullptr, nullptr);
    DefineCustomIntVariable("zorovudi.after_commit_idle",
                            "Sets how long a worker with nothing to send stays connected to its database.",
                            "The next commit that queues a call starts it again.", &acIdleSeconds, 60, 0, 3600,
                            PGC_SIGHUP, GUC_UNIT_S, nullptr, nullptr, nullptr);
    // Without the preload nothing is sent, and nothing is queued either (a
    // setting fixed at the server's start can only be made then).
    if (!process_shared_preload_libraries_in_progress)
        return;
    DefineCustomIntVariable("zorovudi.after_commit_workers",
                            "Sets the most background workers that send calls after commit at once.",
                            "One a database; a database with work waits while this many others have one.",
                            &acMaxWorkers, 2, 1, kAcSlots, PGC_POSTMASTER, 0, nullptr, nullptr, nullptr);
    acSharedInit();
    registerLauncher();
    RegisterXactCallback(atTransactionEnd, nullptr);
    previousProcessUtility = ProcessUtility_hook;
    ProcessUtility_hook = processUtility;
}
