-- Flow operations of the syringe pump: the air-cushion scripts, which read
-- the air volume, store it as the volume the script moves and then run the
-- script, so they take three exchanges. The driver checks the arguments and
-- the volume (a wrong count is E06, a volume the script cannot take E07, with
-- the driver's texts); a refused step answers E08 with the pump's status text.

DLQFlows = {}
DLQFlows.__index = DLQFlows

function DLQFlows.new(timeout, driver)
    return setmetatable({timeout = timeout, driver = driver}, DLQFlows)
end

-- Runs a driver operation: status, value and the pump's status text. A pump
-- that did not answer in time is E03, like a one-shot request.
local function run(self, name, ...)
    local ok, value, status = self.driver:call(name, ...)
    if ok == nil then
        return "E03"
    elseif ok then
        return "E00", value, status
    end
    return "E08", value, status
end

-- Upper air volume (object 506) drawn in before a liquid aspirate.
function DLQFlows:PreAspirate(...)
    return run(self, "PreAspirate", ...)
end

-- Lower air volume (object 507) drawn in after aspirating, sealing the tip.
function DLQFlows:PostAspirate(...)
    return run(self, "PostAspirate", ...)
end
