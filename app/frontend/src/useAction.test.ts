import { describe, expect, it } from 'vitest';
import { addPhoneNote, friendlyError, helperError } from './logic/errors';
import { kPlatformTexts } from './logic/platform';
import type { AddPhoneResult, HelperState } from './types';
import { errorAfter, type ActionOptions } from './useAction';

const kAdded: AddPhoneResult = { ok: true, lane: null, created: true, status: 'ready', error: '' };
const kStart: ActionOptions<HelperState> = {
  errorOf: (r) => helperError(r, kPlatformTexts.macos),
  describe: (t) => friendlyError(t, kPlatformTexts.macos),
};
const kAdd: ActionOptions<AddPhoneResult> = { errorOf: (r) => (r.ok ? '' : addPhoneNote(r.error)), describe: addPhoneNote };

describe('action errors', () => {
  it.each<[string, ActionOptions<unknown>, { result: unknown } | { thrown: unknown }, string]>([
    ['no error in the answer', kAdd, { result: kAdded }, ''],
    ['the answer carries one', kAdd, { result: { ...kAdded, ok: false, error: 'offline' } },
      "Can't reach Tarnwick. Check the internet connection and try again."],
    ['a thrown error in the same sentence', kAdd, { thrown: new Error('lane_limit') }, "Couldn't add the phone (lane_limit)."],
    ['a routing error in words by its code', kStart, { result: { error: 'connect helper: dial unix: refused', code: 'helper_unreachable' } },
      "The helper isn't running. Open Settings to install or approve it. (code: helper_unreachable)"],
    ['a helper state without error', kStart, { result: { running: true } }, ''],
    ['no options: a thrown text as it is', {}, { thrown: 'boom' }, 'boom'],
    ['no options: answers carry no error', {}, { result: 'a message' }, ''],
    ['a refusal without a code still says it failed', kAdd, { result: { ...kAdded, ok: false, error: '' } }, "Couldn't add the phone ()."],
    ['a thrown error without text, in the same sentence', kAdd, { thrown: new Error('') }, "Couldn't add the phone ()."],
    ['a message answer as its own error', { errorOf: (m: string) => m }, { result: 'Needs approval' }, 'Needs approval'],
  ])('%s', (_name, options, outcome, want) => expect(errorAfter(options, outcome)).toBe(want));
});
