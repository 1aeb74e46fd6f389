// Step 4: the companion web app on the phone's home screen.
import { Navigation } from './Navigation';
import type { StepProps } from './step';

export function InstallAppStep({ next, back }: StepProps) {
  const lines: [string, string][] = [
    ['01', "In the phone's browser, the Zezaz page is already open (from the scan)."],
    ['02', 'Tap the Share icon, then “Add to Home Screen”.'],
    ['03', 'Open Tarnwick Zezaz from the home screen and allow notifications.'],
  ];
  return (
    <div className="step">
      <h2 className="step-title">Install the companion app</h2>
      <p className="muted">Add Tarnwick Zezaz to the phone&apos;s home screen. It runs full screen and sends you alerts.</p>
      <ol className="instructions">
        {lines.map(([n, text]) => (
          <li key={n}>
            <span className="caption instr-num">{n}</span>
            <div className="small">{text}</div>
          </li>
        ))}
      </ol>
      <Navigation back={back} next={next} label="Installed, verify the link →" />
    </div>
  );
}
