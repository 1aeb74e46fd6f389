import { describe, expect, it } from 'vitest';
import { roleCaption, roleLabel } from './roles';

describe('roles', () => {
  it.each([
    ['operator', 'VA', 'VA'],
    ['owner', 'OWNER', 'Owner'],
    ['admin', 'ADMIN', 'Admin'],
    ['', '', ''],
  ])('%s', (role, caption, label) => {
    expect(roleCaption(role)).toBe(caption);
    expect(roleLabel(role)).toBe(label);
  });
});
