import { describe, expect, it } from "vitest";
import { installedVersion } from "../test/records";
import {
  errorSummary,
  formFromProfile,
  maxPlayersFromInput,
  newProfile,
  portFromInput,
  PROFILE_MESSAGES as M,
  PROFILE_TEXT_LIMITS as L,
  profileFromForm,
  serverVersionsOf,
  validateProfileForm,
  type ProfileErrors,
  type ProfileForm,
} from "./profileForm";

const installed = installedVersion;

// What the user types into the text and number fields, as the editor stores it.
interface Typed {
  name?: string;
  server_name?: string;
  server_description?: string;
  max_players?: string;
  game_port?: string;
  query_port?: string;
}

function typeInto(typed: Typed): ProfileForm {
  const form = formFromProfile({ ...newProfile([installed("1.2.0", "bin/server")]), name: "Main" });
  if (typed.name !== undefined) form.name = typed.name;
  if (typed.server_name !== undefined) form.server_name = typed.server_name;
  if (typed.server_description !== undefined) form.server_description = typed.server_description;
  if (typed.max_players !== undefined) form.max_players = maxPlayersFromInput(typed.max_players);
  if (typed.game_port !== undefined) form.game_port = portFromInput(typed.game_port);
  if (typed.query_port !== undefined) form.query_port = portFromInput(typed.query_port);
  return form;
}

describe("profile editor form", () => {
  const cases: { label: string; typed: Typed; errors: ProfileErrors; record?: Record<string, unknown> }[] = [
    { label: "defaults with a name", typed: {}, errors: {}, record: { name: "Main", max_players: 8, game_port: null, query_port: null } },
    { label: "blank name", typed: { name: "" }, errors: { name: M.name } },
    { label: "name of blanks only", typed: { name: " \t\u00a0 " }, errors: { name: M.name } },
    { label: "blanks around the name", typed: { name: "  Night run  " }, errors: {}, record: { name: "Night run" } },
    { label: "blank server name", typed: { server_name: "   " }, errors: { server_name: M.server_name } },
    { label: "server name trimmed", typed: { server_name: " Keep " }, errors: {}, record: { server_name: "Keep" } },
    { label: "name at its limit", typed: { name: "n".repeat(L.name) }, errors: {}, record: { name: "n".repeat(L.name) } },
    { label: "name over its limit", typed: { name: "n".repeat(L.name + 1) }, errors: { name: M.too_long(L.name) } },
    { label: "server name over its limit", typed: { server_name: "s".repeat(L.server_name + 1) }, errors: { server_name: M.too_long(L.server_name) } },
    { label: "description at its limit", typed: { server_description: "d".repeat(L.server_description) }, errors: {} },
    { label: "description over its limit", typed: { server_description: "d".repeat(L.server_description + 1) }, errors: { server_description: M.too_long(L.server_description) } },
    { label: "max players 65", typed: { max_players: "65" }, errors: { max_players: M.max_players } },
    { label: "max players 0", typed: { max_players: "0" }, errors: { max_players: M.max_players } },
    { label: "max players -1", typed: { max_players: "-1" }, errors: { max_players: M.max_players } },
    { label: "max players not a number", typed: { max_players: "abc" }, errors: { max_players: M.max_players } },
    { label: "max players 12.9 stores 12", typed: { max_players: "12.9" }, errors: {}, record: { max_players: 12 } },
    { label: "max players 64", typed: { max_players: "64" }, errors: {}, record: { max_players: 64 } },
    { label: "max players emptied means 8", typed: { max_players: "" }, errors: {}, record: { max_players: 8 } },
    { label: "game port 1023", typed: { game_port: "1023" }, errors: { game_port: M.port } },
    { label: "game port 65536", typed: { game_port: "65536" }, errors: { game_port: M.port } },
    { label: "game port 1024 and 65535", typed: { game_port: "1024", query_port: "65535" }, errors: {}, record: { game_port: 1024, query_port: 65535 } },
    { label: "blank game port is automatic", typed: { game_port: "", query_port: "27016" }, errors: {}, record: { game_port: null, query_port: 27016 } },
    { label: "query port 70000", typed: { query_port: "70000" }, errors: { query_port: M.port } },
    { label: "equal ports", typed: { game_port: "30000", query_port: "30000" }, errors: { query_port: M.same_port } },
    { label: "both ports invalid and equal", typed: { game_port: "80", query_port: "80" }, errors: { game_port: M.port, query_port: M.same_port } },
    { label: "both ports invalid", typed: { game_port: "1", query_port: "99999" }, errors: { game_port: M.port, query_port: M.port } },
    {
      label: "everything wrong",
      typed: { name: "", server_name: "", max_players: "65", game_port: "5", query_port: "5" },
      errors: { name: M.name, server_name: M.server_name, max_players: M.max_players, game_port: M.port, query_port: M.same_port },
    },
  ];

  it.each(cases)("$label", ({ typed, errors, record }) => {
    const form = typeInto(typed);
    expect(validateProfileForm(form)).toEqual(errors);
    if (record) expect(profileFromForm(form)).toMatchObject(record);
  });

  it("sums up one error, and several, in the footer", () => {
    expect(errorSummary({})).toBeNull();
    expect(errorSummary({ name: M.name })).toBe("Fix the highlighted field above.");
    expect(errorSummary({ game_port: M.port, query_port: M.same_port })).toBe("Fix the highlighted fields above.");
  });

  it("hands over the record in the stored key order, the description as typed", () => {
    const form = typeInto({ name: " A ", game_port: "30000" });
    form.server_description = "  spaced  ";
    form.bind = "";
    form.query_bind = "127.0.0.1";
    form.a2s_enabled = false;
    form.public_player_names = true;
    const record = profileFromForm(form);
    expect(Object.keys(record)).toEqual([
      "name",
      "version",
      "server_name",
      "server_description",
      "max_players",
      "bind",
      "game_port",
      "query_bind",
      "query_port",
      "a2s_enabled",
      "public_player_names",
    ]);
    expect(record).toEqual({
      name: "A",
      version: "1.2.0",
      server_name: "Quillhaven",
      server_description: "  spaced  ",
      max_players: 8,
      bind: "0.0.0.0",
      game_port: 30000,
      query_bind: "127.0.0.1",
      query_port: null,
      a2s_enabled: false,
      public_player_names: true,
    });
  });

  it("keeps a version and a bind that no entry offers", () => {
    const stored = { ...newProfile([]), name: "Old", version: "0.1.0", bind: "10.0.0.5" };
    const record = profileFromForm(formFromProfile(stored));
    expect(record.version).toBe("0.1.0");
    expect(record.bind).toBe("10.0.0.5");
  });

  it("offers only versions with a server executable, newest install first, and defaults to the first", () => {
    const list = [installed("2.0.0", null), installed("1.9.0", ""), installed("1.8.0", "bin/s"), installed("1.7.0", "bin/s")];
    const versions = serverVersionsOf(list);
    expect(versions.map((v) => v.version)).toEqual(["1.8.0", "1.7.0"]);
    expect(newProfile(versions)).toEqual({
      name: "",
      version: "1.8.0",
      server_name: "Quillhaven",
      server_description: "Private quillhaven session",
      max_players: 8,
      bind: "0.0.0.0",
      game_port: null,
      query_bind: "0.0.0.0",
      query_port: null,
      a2s_enabled: true,
      public_player_names: false,
    });
  });
});
