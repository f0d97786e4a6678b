#include "call/sequence.h"

#include "call/kept.h"
#include "queue/signals.h"

namespace {

void enter(MqCall *call, MqStage stage)
{
    call->stage = stage;
    mqStartWait(&call->wait);
}

// After a message taken between steps that did not wait: the caller serves
// its interrupts and looks at its deadline before the next, so that a
// process flooding a queue cannot keep the call from them.
MqStatus goOnAtOnce(MqCall *call)
{
    mqStartWait(&call->wait);
    call->wait.sleepNs = 0;
    return MqStatus::waiting;
}

MqStatus judge(MqCall *call)
{
    MqChannel *channel = &call->channel;
    MqStatus status = mqOpenChannel(channel, call->reply, &call->replyLength, &call->wait);
    if (status != MqStatus::done)
        return status;
    if (call->kind == MqCallKind::reset) {
        enter(call, MqStage::emptyingRequests);
        return MqStatus::done;
    }
    status = mqOwedOnChannel(channel, &call->owed, call->reply, &call->replyLength);
    if (status == MqStatus::done)
        enter(call, MqStage::discarding);
    return status;
}

MqStatus discard(MqCall *call)
{
    uint32_t taken = 0;
    const MqStatus status = mqDiscardStep(&call->channel, MqQueueRole::response, &call->wait, &taken, call->reply,
                                          &call->replyLength, &call->owed);
    if (status != MqStatus::done)
        return status;
    if (taken == 0) {
        enter(call, MqStage::sending);
        return MqStatus::done;
    }
    ++call->takenAsOwed;
    return goOnAtOnce(call);
}

// The replies still owed to earlier calls come before the call's own: one
// server answers a channel's requests in order.
MqStage receiving(const MqOwed &owed)
{
    return owed.count > 1 ? MqStage::takingOwed : MqStage::takingReply;
}

MqStatus receive(MqCall *call)
{
    const MqStatus status = mqReceiveStep(&call->channel, &call->wait, call->reply, &call->replyLength, &call->owed);
    if (status != MqStatus::replied)
        return status;
    if (call->owed.count == 0) {
        enter(call, MqStage::finished);
        return MqStatus::replied;
    }
    ++call->takenAsOwed;
    enter(call, receiving(call->owed));
    return MqStatus::done;
}

// A reset takes every message of both queues, its counts untouched, then
// starts the count anew for the queues as they are.
MqStatus empty(MqCall *call, MqQueueRole role)
{
    uint32_t taken = 0;
    const MqStatus status = mqDiscardStep(&call->channel, role, &call->wait, &taken, call->reply, &call->replyLength,
                                          nullptr, MqEmpty::tried);
    if (status != MqStatus::done)
        return status;
    if (taken != 0) {
        call->discarded += taken;
        return goOnAtOnce(call);
    }
    if (role == MqQueueRole::request) {
        enter(call, MqStage::emptyingResponses);
        return MqStatus::done;
    }
    const MqStatus reset = mqResetOwed(&call->channel, call->reply, &call->replyLength);
    if (reset == MqStatus::done)
        enter(call, MqStage::finished);
    return reset;
}

} // namespace

bool mqBeginCall(MqCall *call, MqCallKind kind, const char *channel, const char *request, uint32_t requestLength,
                 char *reply, uint32_t *replyLength) noexcept
{
    *call = MqCall{};
    call->kind = kind;
    call->request = request;
    call->requestLength = requestLength;
    call->reply = reply;
    mqStartWait(&call->wait);
    if (!mqNameChannel(channel, &call->channel, reply, replyLength))
        return false;
    // A channel whose file and response queue this process keeps has queues
    // that existed: it is locked at once, and its queues judged under the
    // lock. Should the file have been removed meanwhile, the one made in its
    // place takes the kept queue's mode and group.
    const MqKeptChannel &kept = *call->channel.kept;
    if (kept.file.fd >= 0 && kept.response.mapping != nullptr) {
        call->channel.responseMode = kept.response.mode;
        call->channel.responseGroup = kept.response.group;
        call->stage = MqStage::locking;
    } else {
        call->stage = MqStage::opening;
    }
    return true;
}

MqStatus mqCallStep(MqCall *call) noexcept
{
    // Signals are held off once for the whole of a step, not at each
    // transfer: a step never sleeps, and its longest watch is tens of
    // microseconds, which is how much later an interrupt is seen. A reply
    // that comes while the call watches then costs no more than one hold.
    MqSignalsHeld held;
    for (;;) {
        MqStatus status = MqStatus::done;
        switch (call->stage) {
        case MqStage::opening:
            status = mqOpenChannel(&call->channel, call->reply, &call->replyLength, &call->wait);
            if (status == MqStatus::done)
                enter(call, MqStage::locking);
            break;
        case MqStage::locking:
            status = mqLockChannelStep(&call->channel, &call->wait, call->reply, &call->replyLength);
            if (status == MqStatus::done)
                enter(call, MqStage::judging);
            break;
        case MqStage::judging:
            status = judge(call);
            break;
        case MqStage::discarding:
            status = discard(call);
            break;
        case MqStage::sending:
            if (call->beforeSend != nullptr && !call->beforeSendCalled) {
                call->beforeSendCalled = true;
                call->beforeSend(call->beforeSendContext);
            }
            status = mqSendStep(&call->channel, call->request, call->requestLength, &call->wait, call->reply,
                                &call->replyLength, &call->owed);
            if (status == MqStatus::done)
                enter(call, receiving(call->owed));
            break;
        case MqStage::takingOwed:
        case MqStage::takingReply:
            status = receive(call);
            break;
        case MqStage::emptyingRequests:
            status = empty(call, MqQueueRole::request);
            break;
        case MqStage::emptyingResponses:
            status = empty(call, MqQueueRole::response);
            break;
        case MqStage::finished:
            return call->kind == MqCallKind::call ? MqStatus::replied : MqStatus::done;
        }
        if (status != MqStatus::done)
            return status;
    }
}

void mqEndCall(MqCall *call) noexcept
{
    mqReleaseChannel(&call->channel);
}

bool mqCallQueuesEmpty(const MqCall &call) noexcept
{
    const MqChannel &channel = call.channel;
    const bool mapped = channel.kept != nullptr && channel.request != nullptr && channel.response != nullptr &&
                        channel.kept->request.mapping != nullptr && channel.kept->response.mapping != nullptr;
    return mapped && mqMessagesWaiting(*channel.request) == 0 && mqMessagesWaiting(*channel.response) == 0;
}
