// While the account is first read.
import { Caption, Radar } from '../../ui';

export function Checking() {
  return (
    <div className="checking" data-testid="account-checking">
      <Radar size={120} mode="scanning" />
      <Caption>CHECKING YOUR ACCOUNT</Caption>
    </div>
  );
}
