-- Flow operations of the ZOK composite. Its Init homes every board of the
-- instrument with one line to node 00, and each board answers for itself: the
-- driver's Init takes the first answer only, this one waits for the answer of
-- every board of the instrument (the module's node list) and replies with each
-- board's id and status text, in node-list order. A board that does not
-- answer within the exchange bound, or answers with a failure, makes it E08
-- (its status reads None when it did not answer).

ZOKFlows = {}
ZOKFlows.__index = ZOKFlows

local POLL_MS = 10

function ZOKFlows.new(timeout, driver)
    return setmetatable({timeout = timeout, driver = driver}, ZOKFlows)
end

function ZOKFlows:Init(...)
    local _, _, status, first = self.driver:call("Init", ...)
    local info = self.driver:info()
    local boards = info.node_list
    if #boards == 0 then boards = {first or info.node_id or "00"} end
    local answers = {}
    if first then answers[first] = status or "None" end
    local function missing()
        for _, id in ipairs(boards) do
            if answers[id] == nil then return true end
        end
        return false
    end
    local waited = 0
    -- Without a first answer nobody heard the line: nothing to wait for.
    while first and missing() and waited < info.exchange_ms do
        self.driver:sleep(POLL_MS)
        waited = waited + POLL_MS
        for _, reply in ipairs(self.driver:replies("#Home(")) do
            if reply.id and answers[reply.id] == nil then
                answers[reply.id] = reply.status or "None"
            end
        end
    end
    local values, all_ok = {}, true
    for _, id in ipairs(boards) do
        local text = answers[id] or "None"
        values[#values + 1] = id
        values[#values + 1] = text
        all_ok = all_ok and text == "0x0000"
    end
    return all_ok and "E00" or "E08", values
end
