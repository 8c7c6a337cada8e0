// Runs the package's polkit rule in node against a stand-in for polkit's rule interface: the group
// lorand may restart lorandd.service and nothing more; everyone else is left to polkit's default.
// usage: node polkit_rule_test.js RULES_FILE
"use strict";
const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");
const rules = [];
const polkit = {
    Result: { YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null },
    addRule: (rule) => rules.push(rule),
    addAdminRule: () => { throw new Error("the rule must not name administrators"); },
    log: () => {},
};
vm.runInNewContext(source, { polkit }, { filename: process.argv[2] });
if (rules.length !== 1) throw new Error("expected one rule, got " + rules.length);

function decide(id, unit, verb, groups) {
    const details = { unit, verb };
    const action = { id, lookup: (key) => details[key] };
    const subject = { isInGroup: (g) => groups.includes(g), user: "someone", local: true, active: true };
    const result = rules[0](action, subject);
    return result === undefined ? null : result;
}

const manage = "org.freedesktop.systemd1.manage-units";
const cases = [
    [manage, "lorandd.service", "restart", ["lorand"], "yes"],
    [manage, "lorandd.service", "restart", ["users", "lorand"], "yes"],
    [manage, "lorandd.service", "restart", ["users"], null],
    [manage, "lorandd.service", "stop", ["lorand"], null],
    [manage, "lorandd.service", "start", ["lorand"], null],
    [manage, "vorkeyd.service", "restart", ["lorand"], null],
    [manage, "lorandd.service.d", "restart", ["lorand"], null],
    ["org.freedesktop.systemd1.manage-unit-files", "lorandd.service", "restart", ["lorand"], null],
    ["org.freedesktop.login1.reboot", undefined, undefined, ["lorand"], null],
];
let failed = 0;
for (const [id, unit, verb, groups, expected] of cases) {
    const got = decide(id, unit, verb, groups);
    if (got !== expected) {
        failed++;
        console.log(`FAIL: ${id} ${unit} ${verb} [${groups}]: ${got}, expected ${expected}`);
    }
}
console.log(`${cases.length - failed} of ${cases.length} cases as expected`);
process.exit(failed ? 1 : 0);
