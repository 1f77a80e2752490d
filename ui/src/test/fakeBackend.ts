// Stands in for the launcher window's message handler: records each posted call and
// lets a test answer it through the page's own deliver entry point.
export interface PostedCall {
  call: number;
  cmd: string;
  args: Record<string, unknown>;
}

export function installFakeBackend() {
  const posted: PostedCall[] = [];
  const win = {
    webkit: { messageHandlers: { qhIpc: { postMessage: (body: string) => posted.push(JSON.parse(body)) } } },
  } as unknown as Window & typeof globalThis;
  (globalThis as { window?: unknown }).window = win;

  const deliver = (messages: unknown[]) => win.__qhIpc!.deliver(messages);
  const last = (cmd: string): PostedCall => {
    const found = posted.filter((p) => p.cmd === cmd).at(-1);
    if (!found) throw new Error(`no ${cmd} call was posted`);
    return found;
  };
  return {
    posted,
    deliver,
    calls: (cmd: string) => posted.filter((p) => p.cmd === cmd),
    resolve: (cmd: string, value: unknown) => deliver([{ kind: "resolve", call: last(cmd).call, value }]),
    reject: (cmd: string, value: unknown) => deliver([{ kind: "reject", call: last(cmd).call, value }]),
  };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
