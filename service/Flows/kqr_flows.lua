-- Flow operations of the six-channel TEC controller: every operation that
-- runs several exchanges, which a client cannot ask one-shot. Each passes its
-- arguments to the driver operation of the same name (the driver checks them:
-- a wrong count is E06, a bad value E07, with the driver's texts) and answers
-- E00 with the operation's value, or E08 when the controller refused or
-- failed.

KQRFlows = {}
KQRFlows.__index = KQRFlows

function KQRFlows.new(timeout, driver)
    return setmetatable({timeout = timeout, driver = driver}, KQRFlows)
end

-- Runs a driver operation; status and value as the client reads them.
local function run(self, name, ...)
    local ok, value = self.driver:call(name, ...)
    if ok then
        return "E00", value
    end
    return "E08", value
end

local passed_through = {
    "SetTargetVoltage", "SetTargetCurrent", "SetTargetTemp", "SetAutoOffTimer",
    "ControlChannel", "SetThermalProfile", "GetThermalProfile",
    "TPReset", "TPSetName", "TPGetHCTemp", "TPSetStepData", "TPSetRepeat",
    "TPSaveToEEPROM", "TPGetStepData", "TPGetAllSteps", "TPGetInfo", "TPGetStatus",
    "AccessEEPROM", "SetDataMonitoring", "PIDSetParams", "PIDSaveToEEPROM",
}
for _, name in ipairs(passed_through) do
    KQRFlows[name] = function(self, ...)
        return run(self, name, ...)
    end
end

-- The controller restarts: the driver releases the port and waits for it
-- (other clients are served meanwhile); then the port is opened again.
function KQRFlows:Reset(...)
    local status, value = run(self, "Reset", ...)
    if status == "E00" and not self.driver:reopen() then
        return "E08", false
    end
    return status, value
end
