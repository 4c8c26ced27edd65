#pragma once

#include <QByteArray>

// The part of a receiving page that every browser device shares: a peer
// connection whose video plays in the page's <video>, the host's offer and
// candidates applied in the order they came, and the page's answer and its
// loopback UDP host candidates handed back through report() as
// {kind: 'answer' | 'ice', text, index, mid} (errors as {kind: 'error'}).
// The browser gathers on every address; the host takes loopback only.
inline const QByteArray kBrowserPeerScript = QByteArrayLiteral(R"js(
'use strict';
const tell = (message) => report(JSON.stringify(message));
const peer = new RTCPeerConnection();
const video = document.querySelector('video');
let steps = Promise.resolve();
const step = (work) => {
  steps = steps.then(work).catch((error) => tell({kind: 'error', text: String(error)}));
};
peer.ontrack = ({track}) => { video.srcObject = new MediaStream([track]); };
peer.onicecandidate = ({candidate}) => {
  if (candidate && candidate.address === '127.0.0.1' && candidate.protocol === 'udp' && candidate.type === 'host')
    tell({kind: 'ice', text: candidate.candidate, index: candidate.sdpMLineIndex, mid: candidate.sdpMid});
};
function takeOffer({sdp}) {
  step(async () => {
    await peer.setRemoteDescription({type: 'offer', sdp});
    const answer = await peer.createAnswer();
    await peer.setLocalDescription(answer);
    tell({kind: 'answer', text: answer.sdp});
  });
}
function addCandidate(candidate) {
  step(() => peer.addIceCandidate(candidate));
}
)js");

// A page of `<video>` and the shared script followed by `script`.
inline QByteArray browserPeerPage(const QByteArray& script)
{
    return QByteArrayLiteral("<!DOCTYPE html>\n<html><body><video autoplay muted playsinline></video><script>")
        + kBrowserPeerScript + script + QByteArrayLiteral("</script></body></html>\n");
}
