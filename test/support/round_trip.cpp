/*
 * Carries one request to a channel and brings back its reply from an ordinary process, sleeping
 * whenever a step answers waiting. mqCall walks the phases itself, naming, opening, sending and
 * receiving, and gives up at the first that fails. mqCallAsBackend leaves that order to the call
 * sequence and supplies just the sleep it asks for. In both, success means a status of replied;
 * done merely ends a phase.
 */
#include "round_trip.h"

#include <sys/prctl.h>
#include <time.h>

#include "call/sequence.h"
#include "call/steps.h"

bool mqCall(const char *channelName, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept
{
    MqChannel channel;
    if (!mqNameChannel(channelName, &channel, reply, replyLength))
        return false;
    // Sleeps as a backend does: without the kernel's default slack of 50 us,
    // which would make a sleep of 20 us last three times as long.
    (void) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    const auto sleepFor = [](int64_t ns) {
        // nanosleep takes fewer than 1000000000 nanoseconds in tv_nsec, so whole seconds are split
        // off: 1500000000 becomes 1 s and 500000000 ns.
        const timespec pause = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        nanosleep(&pause, nullptr);
    };
    MqWait wait;
    mqStartWait(&wait);
    MqStatus status;
    while ((status = mqOpenChannel(&channel, reply, replyLength, &wait)) == MqStatus::waiting)
        sleepFor(kMqMaxSleepNs);
    if (status != MqStatus::done)
        return false;
    mqStartWait(&wait);
    while ((status = mqSendStep(&channel, request, requestLength, &wait, reply, replyLength)) == MqStatus::waiting)
        sleepFor(wait.sleepNs);
    if (status != MqStatus::done)
        return false;
    mqStartWait(&wait);
    while ((status = mqReceiveStep(&channel, &wait, reply, replyLength)) == MqStatus::waiting)
        sleepFor(wait.sleepNs);
    return status == MqStatus::replied;
}

bool mqCallAsBackend(const char *channelName, uint32_t *replyLength, const char *request, uint32_t requestLength,
                     char *reply) noexcept
{
    (void) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    MqCall call;
    if (!mqBeginCall(&call, MqCallKind::call, channelName, request, requestLength, reply, replyLength))
        return false;
    MqStatus status;
    while ((status = mqCallStep(&call)) == MqStatus::waiting) {
        const MqWait &wait = call.wait;
        // Zero or less asks for the next step at once.
        if (wait.sleepNs <= 0)
            continue;
        if (wait.wakeBlock != nullptr) {
            mqSleepOnReplies(wait.wakeBlock, wait.wakeSeen, wait.sleepNs);
        } else {
            const timespec pause = {static_cast<time_t>(wait.sleepNs / 1000000000),
                                    static_cast<long>(wait.sleepNs % 1000000000)};
            nanosleep(&pause, nullptr);
        }
    }
    *replyLength = call.replyLength;
    // The length is copied out of the call before the call is ended, on failure too.
    mqEndCall(&call);
    return status == MqStatus::replied;
}
